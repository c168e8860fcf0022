#pragma once
// Zone names and date-time texts of any source (CalDAV, Google, feeds, the editor) read into zones and UTC texts.
// Nothing here fails: what cannot be read gives no value or the text unchanged.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "calendar/tz/zone.h"

namespace brimlet::calendar::recur_text::parse {

// A zone of the time-zone database for a zone id as sources write it (trimmed, quotes removed); none for an
// empty id, the "tzid" placeholder or an unknown name.
// IANA names match exactly; Windows zone ids and display names ("(UTC+09:00) Seoul") through the Windows table.
std::optional<tz::Zone> resolve_tz(std::string_view name);
// The same among the zone database's zones only, never one a resource's own block defined.
std::optional<tz::Zone> resolve_database_tz(std::string_view name);
// The database's own name of the zone an id resolves to.
std::optional<std::string> normalize_tz_for_rrule(const std::optional<std::string>& zone_id);
// Every "-" and ":" removed.
std::string format_for_rrule(std::string_view value);
// A date gives its midnight UTC; a date-time is read as RFC 3339, else as a wall time taken as UTC.
std::optional<tz::Instant> parse_range_datetime_to_utc(std::string_view text);
// Wall-clock seconds since 1970-01-01T00:00:00 (no zone applied).
std::optional<std::int64_t> parse_datetime_to_seconds(std::string_view text);
// The same in whole minutes, rounded toward zero.
std::optional<std::int64_t> parse_datetime_to_minutes(std::string_view text);
// A non-negative DURATION in seconds.
std::optional<std::int64_t> parse_duration_seconds(std::string_view text);
// The same in whole minutes, a part of a minute counting as one.
std::optional<std::int64_t> parse_duration_to_minutes(std::string_view text);
// The end of a start plus a duration, in the start's form (a date only for whole days).
std::optional<std::string> compute_end_from_duration(std::string_view start, std::string_view duration);

// A wall time "%Y-%m-%dT%H:%M:%S" in the named zone as "%Y-%m-%dT%H:%M:%SZ"; a text ending in "Z", a date, a text
// without zone, an unknown zone or an unreadable text come back unchanged. A wall time in a skipped hour is read
// an hour later.
std::string convert_to_utc(std::string_view text, const std::optional<std::string>& zone_name);

}  // namespace brimlet::calendar::recur_text::parse
