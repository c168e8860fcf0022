// The date a message is shown and stored with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mime_parser/core/message.h"

namespace brimlet::mime_parser::mail {

// A date-time with its UTC offset.
struct FixedDateTime {
  std::int64_t unix_seconds = 0;  // the instant
  std::int32_t offset_seconds = 0;
  // Local wall time in the offset, "YYYY-MM-DDTHH:MM:SS+HH:MM".
  std::string to_rfc3339() const;
  friend bool operator==(const FixedDateTime&, const FixedDateTime&) = default;
};

std::optional<FixedDateTime> parse_rfc2822(std::string_view text);
std::optional<FixedDateTime> parse_rfc3339(std::string_view text);
// A parsed date whose time lies past its range ("24:00:00") with the excess carried into the next units; the
// date itself when valid; none when the calendar date or the zone is out of range.
std::optional<DateTime> time_carried(const DateTime& d);
// The raw Date text cleaned (comments, fractional seconds, zone names) and parsed; else the parser's valid Date.
std::optional<FixedDateTime> pick_date(const DateTime* parsed, std::optional<std::string_view> raw_date);
// The first choice when it is not blank, else the second when it is not blank (copied untrimmed).
std::optional<std::string> resolve_display_date(std::optional<std::string_view> first,
                                                std::optional<std::string_view> second);

}  // namespace brimlet::mime_parser::mail
