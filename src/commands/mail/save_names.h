#pragma once
// File names of saved copies: the duplicate counter " (n)", the save panel's name-length limit (measured in NFD
// bytes) and a free name in a folder. Free names are taken by creating the file create-new, so two saves of one
// name at the same moment get two files instead of one overwriting the other.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "commands/mail/attachment_files.h"

namespace brimlet::commands::mail {

inline constexpr std::size_t kDefaultNameNfdLimit = 247;

std::optional<std::string> dialog_extension(std::string_view name);
std::string next_duplicate_file_name(std::string_view name);
std::size_t nfd_len(std::string_view text);
std::string take_chars_within(std::string_view text, std::size_t budget);
std::string fit_default_file_name(std::string_view name);

// The path itself when nothing is there, else the next duplicate names until one is free. Only a suggestion:
// writers create with create_new_free_file.
std::filesystem::path avoid_existing_path(const std::filesystem::path& path);

// Creates the file create-new (no link followed; `mode` before the umask: copies for the user keep the user's
// usual permissions) at `path` or, while that name is taken, at the next duplicate name; the open descriptor and
// the path that was created.
std::expected<ReservedFile, std::string> create_new_free_file(const std::filesystem::path& path, mode_t mode = 0666);

}  // namespace brimlet::commands::mail
