#pragma once
// The VALARM blocks of a todo: written from the alarm times of a request (one absolute trigger each), carried
// over from the stored text, and moved along when a recurring todo advances.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet::caldav::ical {

// The instant of one alarm time: RFC 3339 with an offset, else a compact date-time (a floating one taken as UTC),
// trimmed; none for a text that reads as neither, or names an instant outside the years 1 to 9999 in UTC (a
// trigger of five digits or year 0 no client reads). The todo commands refuse every text this refuses.
std::optional<std::chrono::sys_seconds> todo_alarm_instant(std::string_view text);

// One block per alarm time, each read by `todo_alarm_instant`; an unreadable text is left out with a warning, a
// blank one silently.
std::vector<std::string> build_todo_valarm_blocks(const std::vector<std::string>& alarm_times);

// The VALARM blocks of every VTODO of a stored text, each line unfolded and trimmed, so that alarms survive an edit.
std::vector<std::string> extract_todo_valarm_blocks(std::string_view ical);

// Absolute UTC triggers moved by `delta` (rewritten as "TRIGGER;VALUE=DATE-TIME:..."); relative, floating and
// zoned triggers, and every other line, stay as they are.
std::vector<std::string> shift_todo_valarm_absolute_triggers(const std::vector<std::string>& blocks,
                                                              std::chrono::nanoseconds delta);

}  // namespace brimlet::caldav::ical
