#pragma once
// The rules of a todo's dates and names that need no database or server. A recurring todo is one row and one
// resource whose DUE (or DTSTART) names the current occurrence; finishing or deleting that occurrence moves the todo
// to the next one, written back in the form each date had (a date, a floating local date-time or an instant). The
// series is expanded in the local zone, so a todo keeps its wall-clock time across daylight-saving changes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/tz/zone.h"

namespace brimlet::commands::calendar {

// The resource name of a todo: the collection with one "/" before the uid, taken as one percent-encoded segment,
// and ".ics".
std::string todo_href(std::string_view collection, std::string_view uid);

// Every "-", ":" and blank removed; commas kept, so a list stays a list.
std::string compact_todo_rrule_datetime(std::string_view text);
// RFC 3339, else a zoneless "%Y-%m-%dT%H:%M:%S" taken as UTC, else a date at midnight UTC.
std::optional<brimlet::calendar::tz::Instant> parse_todo_datetime_to_utc(std::string_view text);
// The instant written in the template's form: a date in the zone, an instant in UTC, a wall time in the zone.
std::string format_todo_datetime_like(std::string_view template_text, brimlet::calendar::tz::Instant instant,
                                      const brimlet::calendar::tz::Zone& zone);
// The EXDATE list with the occurrence (compacted) added once; blank pieces dropped.
std::string append_todo_exdate(const std::optional<std::string>& current, std::string_view occurrence);

struct TodoPushUrls {
  std::string stored, put;
  friend bool operator==(const TodoPushUrls&, const TodoPushUrls&) = default;
};
// The stored url when there is one, else the calendar's collection with the uid as one encoded segment.
TodoPushUrls recurring_todo_push_urls(std::string_view base_url, const std::optional<std::string>& stored_url,
                                      std::string_view calendar_url, std::string_view uid);

struct RecurringTodoInput {
  std::string uid;
  std::optional<std::string> summary, description, due, start_date, location;
  std::string rrule;
  std::optional<std::string> exdate;
  std::int64_t priority = 0;
  std::vector<std::string> alarms;  // VALARM blocks of the stored text
  std::optional<std::string> ical_data;
};
struct NextRecurringTodoUpdate {
  std::string ical;
  std::optional<std::string> due, start;
  brimlet::calendar::tz::Instant next{};
};
// None when the todo has no anchor, the rule is refused, or the series has no occurrence after the anchor's day.
std::optional<NextRecurringTodoUpdate> build_next_recurring_todo_update(const RecurringTodoInput& todo);

}  // namespace brimlet::commands::calendar
