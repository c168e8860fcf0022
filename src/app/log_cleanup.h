#pragma once
// Keeps the log folder under its size cap: the oldest rotated log files are deleted until all log files together,
// the active one included, fit in 50 MiB. The active file is never deleted.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>

#include "rt/clock.h"

namespace brimlet::app {

inline constexpr std::uint64_t kLogFolderCap = 52'428'800;

// A directory entry name that counts as a log file: ends with ".log" or contains ".log.".
bool is_log_file_name(std::string_view name);

// One pass over `dir`; returns the number of files deleted. `remove` is the deletion (tests make it fail). The
// active file counts at least `active_room` bytes: the room it may still fill before its next rotation.
std::size_t clean_log_folder(const std::filesystem::path& dir,
                             const std::function<bool(const std::filesystem::path&)>& remove,
                             std::uint64_t active_room = 0);

// The pass made when logging starts and after each rotation, so that the cap holds from the first line on and
// however fast lines come (the daily task alone would let a storm of lines fill the disk in between). It keeps
// room for the fresh active file to reach its rotation size.
void keep_log_folder_under_cap(const std::filesystem::path& dir);

// The daily task: a pass now, then one 24 h after the end of each pass, for the life of the process.
asio::awaitable<void> run_log_cleanup(rt::Clock& clock);

}  // namespace brimlet::app
