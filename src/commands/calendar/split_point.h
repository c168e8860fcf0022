#pragma once
// The point a series is ended or split at, as the web UI sends it: an RFC 3339 date-time with "Z" or an offset.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace brimlet::commands::calendar {

using SplitInstant = std::chrono::sys_time<std::chrono::milliseconds>;

// "YYYY-MM-DDTHH:MM:SS", an optional fraction, then "Z" or "+HH:MM"/"-HH:MM", the instant within the years 1 to
// 9999 in UTC; the reason otherwise.
std::expected<SplitInstant, std::string> parse_split_at(std::string_view text);

// The whole second at which occurrences stop counting as "before" the point (a fraction rounds up), and the one
// the UNTIL is measured from (a fraction rounds down).
std::chrono::sys_seconds split_cutoff(SplitInstant at);
std::chrono::sys_seconds split_floor(SplitInstant at);

// The text in quoted form, with its quotes and escapes, as refusal details show it.
std::string quoted_text(std::string_view text);

}  // namespace brimlet::commands::calendar
