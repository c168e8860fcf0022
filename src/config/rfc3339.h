#pragma once
// RFC 3339 times. Stored texts come in both the "Z" and the "+00:00" form (and with or without fractions), so
// code that orders two such texts compares the instants they name, never the texts.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brimlet::config::rfc3339 {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; "t", "z" and a blank separator are accepted.
std::optional<Instant> parse(std::string_view text);

// UTC text; `z` chooses "Z" over "+00:00"; `fraction_digits` 0, 3, 6 or 9.
std::string format_utc(Instant instant, bool z = true, int fraction_digits = 6);
std::string now_utc(bool z = true, int fraction_digits = 6);

// Negative, zero or positive as a is before, equal to or after b. Texts that do not parse sort by their bytes,
// after every parsed one.
int compare(std::string_view a, std::string_view b);

}  // namespace brimlet::config::rfc3339
