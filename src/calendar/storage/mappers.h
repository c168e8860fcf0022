#pragma once
// Rows of `calendars`, `events` and `todos` as records. The event mapper serves the full row and the light column
// list of the expansion pass (no attendees, alarms or meeting then).
#include <expected>
#include <string>
#include <string_view>

#include "calendar/models.h"
#include "calendar/tz/zone.h"

namespace brimlet::db {
class Statement;
}

namespace brimlet::calendar::storage {

// The error is a decoding failure naming the column; no partial record is returned.
std::expected<models::Calendar, std::string> calendar_from_row(const db::Statement& row);
std::expected<models::Event, std::string> event_from_row(const db::Statement& row);
std::expected<models::Todo, std::string> todo_from_row(const db::Statement& row);

// The columns the expansion pass selects.
inline constexpr std::string_view kEventLightColumns =
    "id, calendar_id, account_id, uid, etag, url, summary, description, location, dtstart, dtend, all_day, rrule, "
    "status, duration, event_timezone, event_end_timezone, exdate, rdate, organizer, organizer_cn, color, transp, "
    "classification, sequence, ni_author_email, ni_author_cn, deleted, dirty, recurrence_id, original_event_id, "
    "created_at, updated_at";

// An RFC 3339 text with any offset as its UTC instant (whole seconds).
std::expected<tz::Instant, std::string> parse_utc_ts(std::string_view text);

// "YYYY-MM-DDTHH:MM:SSZ".
std::string format_utc_z(tz::Instant instant);

}  // namespace brimlet::calendar::storage
