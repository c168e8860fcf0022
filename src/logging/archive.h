#pragma once
// The log part of a problem report: which log files go in and how much of each, within a byte budget, and the
// copy into the report in small pieces (memory stays flat however large the logs are).
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace brimlet::logging::archive {

inline constexpr std::uint64_t kLogBudget = 3'145'728;  // 3 MiB of log content per report
inline constexpr std::size_t kCopyPiece = 8 * 1024;

struct LogEntry {
  std::filesystem::path path;
  std::string name;
  std::filesystem::file_time_type modified;
  std::uint64_t size = 0;
  bool active = false;  // brimlet.log
};

struct LogSlice {
  std::filesystem::path path;
  std::string name;
  std::uint64_t skip = 0;  // leading bytes left out
  std::uint64_t copy = 0;  // bytes copied after them
};

// The active log last, the others oldest first (ties by name); then, from the newest, whole files while they fit
// and the last bytes of the first one that does not; the plan runs oldest to newest.
std::vector<LogSlice> build_with_budget(std::vector<LogEntry> entries, std::uint64_t budget = kLogBudget);

// Log files of the folder: valid UTF-8 names ending in ".log" or holding ".log.", regular files; another name
// of the active log's file (a hard link) and links left out. A folder that cannot be listed is the error.
std::expected<std::vector<LogEntry>, std::string> list_log_files(const std::filesystem::path& folder);

// "\n===== name =====\n", or with the skipped bytes named.
std::string section_header(const LogSlice& slice);

// Appends each slice's header and bytes to `out_fd`; the number of sections, or the failed step's detail.
std::expected<std::size_t, std::string> copy_slices(int out_fd, const std::vector<LogSlice>& slices);

}  // namespace brimlet::logging::archive
