#pragma once
// File-system rules of the attachments folder, synchronous (callers run them on the blocking pool). Decrypted
// mail lives here beside an encrypted database, so folders are 0700 and files 0600; a file is always created
// create-new without following a link, so neither a second writer nor a planted link can make us overwrite
// anything.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mail/storage/records.h"

namespace brimlet::commands::mail {

// The most a whole-file read takes in: the same cap as a message fetch.
inline constexpr std::uint64_t kWholeFileCap = 64ull * 1024 * 1024;

// Whether `path` begins with `root`, compared by components ("a//b/./c" and "a/b/c" are the same).
bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& root);

// The rule applied before a recorded path is trusted: both canonical when they can be, else the path as recorded
// against the root as built, else against the canonical root.
bool recorded_path_inside(const std::filesystem::path& data_root, const std::filesystem::path& path);

// data root / "attachments" / message id, created 0700 with the missing parents. A message id that is not a plain
// folder name, and a message folder (or attachments folder) that is a link, are refused.
std::expected<std::filesystem::path, std::string> ensure_message_folder(const std::filesystem::path& data_root,
                                                                        std::string_view message_id);

// One folder 0700 (its parent must exist) that must be a real folder, not a link to one.
std::expected<void, std::string> make_private_folder(const std::filesystem::path& dir);

// An open, empty, newly created file and its path.
struct ReservedFile {
  std::filesystem::path path;
  int fd = -1;
};

// The collision rule of the attachment cache: the name, then "stem (tag)ext", "stem (tag-2)ext" .. "(tag-9)", then
// "stem (uuid)ext"; the first that can be created create-new. EEXIST moves on; another error ends the search.
std::expected<ReservedFile, std::error_code> reserve_attachment_file(const std::filesystem::path& folder,
                                                                     const std::string& name, const std::string& tag);

// The whole file under the first free name of that rule, written beside and placed only where nothing is (a crash
// leaves no half file under any of the names); the path, or the OS text.
std::expected<std::filesystem::path, std::string> write_attachment_file(const std::filesystem::path& folder,
                                                                        const std::string& name,
                                                                        const std::string& tag, std::string_view bytes);

// The same, closed: the path of a new empty file.
std::expected<std::filesystem::path, std::error_code> unique_attachment_cache_path(
    const std::filesystem::path& folder, const std::string& name, const brimlet::mail::storage::Attachment& row);

// Writes all bytes to the descriptor and closes it; the OS text on failure (the descriptor is closed too).
std::expected<void, std::string> write_and_close(int fd, std::string_view bytes);

// Whether the path (links followed) names a regular file.
bool is_regular_file_at(const std::filesystem::path& path);

// A regular file of at most `cap` bytes, read whole. FIFOs, devices and folders are refused without blocking.
std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path,
                                                          std::uint64_t cap = kWholeFileCap);

// The path's own bytes as text for the page, invalid UTF-8 replaced by U+FFFD.
std::string lossy_path_text(const std::filesystem::path& path);

// The name split at its last '.' when that '.' is not the first character: (stem, ".ext" or "").
std::pair<std::string, std::string> split_extension(std::string_view name);

}  // namespace brimlet::commands::mail
