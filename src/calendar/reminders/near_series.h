#pragma once
// The occurrences of recurring events around a pass, computed from their rules at every pass. The stored rows of a
// series hold the account's coverage window, which follows what the user last listed (a listing of a far year
// moves it there): a reminder read from them would wait until the user listed the current week again.
#include <expected>
#include <string>

#include "calendar/reminders/due.h"
#include "db/sqlite.h"

namespace brimlet::calendar::reminders {

// The occurrences of the shown calendars' series that can carry an alarm (their text or an exception's holds one),
// in a range holding every bound of the pass's scan window around `now`: a JSON array of
// [begin_time, end_time, master id, exception id or null], the stored rows' forms.
std::expected<std::string, std::string> near_series_occurrences(db::Connection& conn, Instant now);

}  // namespace brimlet::calendar::reminders
