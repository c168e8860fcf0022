#pragma once
// Installing the logging facade. The process entry calls `install` first, with the log
// folder (the platform layer resolves $XDG_STATE_HOME/brimlet/logs) and the environment; from then on every record
// goes, redacted, to standard output and to "brimlet.log" in that folder, which is rotated at 1 MiB to
// brimlet_YYYY-MM-DD_HH-MM-SS.log (local time). Rotated files are kept until the folder's size cap needs the room.
#include "logging/log.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brimlet::logging {

// The logging facade's general filter variable, read only when BRIMLET_LOG is absent or not valid UTF-8.
inline constexpr const char* kLogVariable = "BRIMLET_LOG";
inline constexpr const char* kGeneralLogVariable = "SPDLOG_LEVEL";

inline constexpr std::string_view kActiveFileName = "brimlet.log";
inline constexpr std::uint64_t kMaxFileSize = 1'048'576;
// A longer message is cut to its first bytes and its length, so that one record never fills a file by itself.
inline constexpr std::size_t kMaxMessageBytes = 16 * 1024;

// Looks up one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// The process environment (getenv).
std::optional<std::string> process_env(const char* name);

// The level of the program's own targets: `brimlet_log` is the value of BRIMLET_LOG, `general` that of the
// general variable (nullopt: not set). A value that is not valid UTF-8 counts as not set.
Level choose_program_level(const std::optional<std::string>& brimlet_log, const std::optional<std::string>& general);
// The same, reading both variables through `env`.
Level program_level_from_env(const EnvLookup& env);

struct InstallOptions {
  std::filesystem::path dir;         // the log folder; created (0700) when missing
  EnvLookup env = process_env;       // where BRIMLET_LOG and SPDLOG_LEVEL are read
  bool to_stdout = true;             // tests turn the standard-output copy off
  std::uint64_t max_file_size = kMaxFileSize;
  // Called with the log folder once brimlet.log is open, before the first line, and after each rotation; never
  // under the facade's lock, so it may log. The folder's size cap is kept here from the first line on.
  std::function<void(const std::filesystem::path& dir)> on_new_file;
};

// Installs (or re-installs) the facade. Returns nullopt when the folder and brimlet.log are ready; otherwise the
// error text, and the facade is installed with standard output only (the caller decides whether to go on).
[[nodiscard]] std::optional<std::string> install(InstallOptions options);
[[nodiscard]] std::optional<std::string> install(const std::filesystem::path& dir, const EnvLookup& env = process_env);

// The log folder in use; nullopt before `install` (callers report that as "logging not installed").
std::optional<std::filesystem::path> log_dir();

// Closes the file output and returns to the pre-install state (standard error, default levels). For tests and
// the very end of the process.
void uninstall();

// The level currently applied to targets that start with kRootTarget.
Level program_level() noexcept;
// Applies `level` to those targets until the next `install` or `uninstall`; the test runner quiets them with it.
void set_program_level(Level level) noexcept;

// "%Y-%m-%dT%H:%M:%S.mmm+HH:MM" in the local time zone, e.g. 2026-03-01T09:15:02.123+09:00.
std::string format_timestamp(std::chrono::system_clock::time_point when);
// One line without its newline: "[<timestamp>][LEVEL][target] <message>" (the message is written as given).
std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message);
// brimlet_YYYY-MM-DD_HH-MM-SS.log for a rotation at `when` (local time); `sequence` > 0 appends "_<sequence>"
// before ".log" (used when a file of that name is already kept).
std::string rotated_file_name(std::chrono::system_clock::time_point when, unsigned sequence = 0);

}  // namespace brimlet::logging
