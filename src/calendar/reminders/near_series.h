#pragma once
// The occurrences of recurring events that can ring an alarm tied to their start or end, computed from their rules.
// The stored rows of a series hold the account's coverage window, which follows what the user last listed (a listing
// of a far year moves it there): a reminder read from them would wait until the user listed the current week again.
#include <expected>
#include <string>

#include "calendar/reminders/due.h"
#include "db/sqlite.h"

namespace brimlet::calendar::reminders {

// The occurrences of the shown calendars' series whose text (or an exception's) holds an alarm tied to the start or
// end, in a range holding every bound of the pass's scan windows from `from` to `to`: a JSON array of
// [begin_time, end_time, master id, exception id or null], the stored rows' forms. A series whose alarms are all at
// instants of their own is not expanded: those are found by their instant.
std::expected<std::string, std::string> series_occurrences(db::Connection& conn, Instant from, Instant to);

}  // namespace brimlet::calendar::reminders
