#pragma once
// The VALARM blocks of a todo written from the alarm times of a request: one absolute trigger each.
#include <string>
#include <vector>

namespace brimlet::caldav::ical {

// Each text is read as RFC 3339 with an offset, else as a compact date-time (a floating one taken as UTC); an
// unreadable text is left out with a warning, a blank one silently.
std::vector<std::string> build_todo_valarm_blocks(const std::vector<std::string>& alarm_times);

}  // namespace brimlet::caldav::ical
