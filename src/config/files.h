#pragma once
// Crash-safe file primitives shared by the configuration file and the database folders. Everything created here
// is private to the user (files 0600, folders 0700): these files hold key-derivation salts.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/app_config.h"

namespace brimlet::config {

// Creates the folder and its missing parents with mode 0700; returns the errno of the first failure.
// An OS error as the configuration messages give it: "<text> (os error <n>)".
std::string errno_text(int err);

std::expected<void, int> create_private_dirs(const std::filesystem::path& dir);

// Opens the folder and forces its entries to stable storage.
std::expected<void, std::string> sync_parent_directory(const std::filesystem::path& dir);

// Replaces the target atomically: temporary file, fsync, rename, directory sync.
std::expected<void, WriteFailure> write_atomic(const std::filesystem::path& target, std::string_view bytes);

// The temporary path of a target: its extension followed by ".tmp" ("config.tmp" without one).
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// Steps of write_atomic, for tests that stop a writer between them.
enum class WriteStep { temp_created, temp_written, temp_synced, renamed, dir_synced };
using WriteStepHook = void (*)(const std::filesystem::path& target, WriteStep step);
void set_write_step_hook(WriteStepHook hook) noexcept;

}  // namespace brimlet::config
