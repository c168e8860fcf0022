#pragma once
// The pass's reads of the calendar store: occurrences in the scan window that carry alarms, and open todos whose
// text holds a VALARM. Each distinct iCalendar text is read for its alarms once per pass.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/reminders/due.h"
#include "db/sqlite.h"

namespace brimlet::calendar::reminders {

struct ScanWindow {
  // now − 1 h and now + 25 h, each moved by the local offset where that widens them: occurrences stored as local
  // wall times without a zone compare as text with these bounds, and would otherwise fall outside in zones west
  // of UTC (or beyond the look-ahead east of it). The due test reads the real instants.
  std::string start, end;
  std::string all_day_lower, all_day_upper;  // local wall-clock bounds widened by an hour, written "+00:00"
};
ScanWindow scan_window(Instant now);
// The windows of every pass from `from` to `to` together: from's start to to's end.
ScanWindow scan_window(Instant from, Instant to);

// Single events from their stored rows; series from `near_series` (series_occurrences), whatever window their
// stored rows hold.
std::expected<std::vector<InstanceWithAlarms>, std::string> list_instances_with_alarms(db::Connection& conn,
                                                                                       const ScanWindow& window,
                                                                                       std::string_view near_series);
// The occurrences of `owned` (a JSON array of [begin_time, end_time, master id, exception id or null, instant in
// seconds since 1970] in the stored rows' forms) of shown calendars, each carrying the alarm at that instant alone.
std::expected<std::vector<InstanceWithAlarms>, std::string> list_owned_instances(db::Connection& conn,
                                                                                 std::string_view owned);
// The window's occurrences leave their alarms at instants of their own to the occurrences that own them.
void drop_instant_alarms(std::vector<InstanceWithAlarms>& candidates);

// A failed read gives no todos.
std::vector<TodoWithAlarms> list_todos_with_alarms(db::Connection& conn);

}  // namespace brimlet::calendar::reminders
