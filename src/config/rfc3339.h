#pragma once
// RFC 3339 times. Stored texts come in both the "Z" and the "+00:00" form (and with or without fractions), so
// code that orders two such texts compares the instants they name, never the texts.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace brimlet::config::rfc3339 {

// Microseconds: a nanosecond count holds only 1677-09-21 to 2262-04-11, and every year a text can name (0000 to
// 9999, shifted by an offset) must come back as the instant it names, not wrapped into another century.
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; "t", "z" and a blank separator are accepted. Digits
// of the fraction past the sixth are dropped.
std::optional<Instant> parse(std::string_view text);

// UTC text; `z` chooses "Z" over "+00:00"; `fraction_digits` 0, 3, 6 or 9 (the last three of nine are 0).
std::string format_utc(Instant instant, bool z = true, int fraction_digits = 6);
// Any other time point (the clock's nanoseconds, whole seconds), taken to the microsecond below.
template <typename Duration>
  requires(!std::is_same_v<Duration, Instant::duration>)
std::string format_utc(std::chrono::sys_time<Duration> instant, bool z = true, int fraction_digits = 6) {
  return format_utc(std::chrono::floor<Instant::duration>(instant), z, fraction_digits);
}
std::string now_utc(bool z = true, int fraction_digits = 6);

// Negative, zero or positive as a is before, equal to or after b. Texts that do not parse sort by their bytes,
// after every parsed one.
int compare(std::string_view a, std::string_view b);

}  // namespace brimlet::config::rfc3339
