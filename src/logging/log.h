#pragma once
// The one logging facade. Call sites name their target (the module path, "brimlet_desktop_lib::<module>") and
// write a message that starts with a bracketed component tag; every message is redacted before it is written.
//
// Set-up (the log folder, the level from BRIMLET_LOG, the file output with rotation) is in logging/setup.h; the
// redaction helpers are in logging/redact.h.
#include <fmt/core.h>

#include <optional>
#include <string_view>
#include <utility>

namespace brimlet::logging {

enum class Level : int { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// Whether a record of this level and target would be written (cheap; call before formatting costly text).
// Targets starting with kRootTarget pass at the level chosen from BRIMLET_LOG at install, targets starting with
// kRecurrenceParserTarget at error, every other target at info.
bool enabled(Level level, std::string_view target) noexcept;

// Redacts and writes one record. Before the facade is installed, records go to standard error (redacted too).
void write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(level, target)) write(level, target, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::trace, target, format, std::forward<Args>(args)...);
}

// The program's own log targets all start with this prefix; BRIMLET_LOG directives match it.
inline constexpr std::string_view kRootTarget = "brimlet_desktop_lib";
// The target of the recurrence-rule parser's (libical's) messages: passes only at error, whatever BRIMLET_LOG says.
inline constexpr std::string_view kRecurrenceParserTarget = "libical";

// The level name of a line: "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Level::off).
std::string_view level_name(Level level) noexcept;

// Lower-cases ASCII letters and compares the whole text with "off", "error",
// "warn", "info", "debug", "trace"; anything else (blanks around it, "warning", numbers) gives nullopt.
std::optional<Level> level_from_str(std::string_view text) noexcept;

}  // namespace brimlet::logging
