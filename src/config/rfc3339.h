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

// The span every instant a caller hands in must fall in, after its offset: years 1 to 9999 in UTC. Other
// clients, servers and the store's own texts cannot name an instant outside it.
inline constexpr Instant kEarliest{std::chrono::sys_days{std::chrono::year{1} / 1 / 1}};
inline constexpr Instant kLatest{std::chrono::sys_days{std::chrono::year{9999} / 12 / 31} + std::chrono::hours{24} -
                                 std::chrono::microseconds{1}};
// parse(), and the instant within [kEarliest, kLatest].
std::optional<Instant> parse_bounded(std::string_view text);

// The same text as whole seconds and the nanoseconds past them, for writers that keep every digit a text carries.
struct Parts {
  std::chrono::sys_seconds seconds;
  std::int64_t nanos = 0;
};
std::optional<Parts> parse_parts(std::string_view text);

// UTC text; `z` chooses "Z" over "+00:00"; `fraction_digits` 0, 3, 6 or 9 (the last three of nine are 0 here).
std::string format_utc(Instant instant, bool z = true, int fraction_digits = 6);
// Whole seconds and the nanoseconds past them, for the overload below.
std::string format_utc_parts(std::chrono::sys_seconds whole, std::int64_t nanos, bool z, int fraction_digits);
// Any other time point (the clock's nanoseconds, whole seconds), with every digit of its fraction.
template <typename Duration>
  requires(!std::is_same_v<Duration, Instant::duration>)
std::string format_utc(std::chrono::sys_time<Duration> instant, bool z = true, int fraction_digits = 6) {
  const auto whole = std::chrono::floor<std::chrono::seconds>(instant);
  return format_utc_parts(whole, std::chrono::duration_cast<std::chrono::nanoseconds>(instant - whole).count(), z,
                          fraction_digits);
}
std::string now_utc(bool z = true, int fraction_digits = 6);

// Negative, zero or positive as a is before, equal to or after b. Texts that do not parse sort by their bytes,
// after every parsed one.
int compare(std::string_view a, std::string_view b);

}  // namespace brimlet::config::rfc3339
