#pragma once
// The VALARM blocks of a todo: written from the alarm times of a request (one absolute trigger each), carried
// over from the stored text, and moved along when a recurring todo advances.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet::caldav::ical {

// Each text is read as RFC 3339 with an offset, else as a compact date-time (a floating one taken as UTC); an
// unreadable text is left out with a warning, a blank one silently.
std::vector<std::string> build_todo_valarm_blocks(const std::vector<std::string>& alarm_times);

// The VALARM blocks of every VTODO of a stored text, each line unfolded and trimmed, so that alarms survive an edit.
std::vector<std::string> extract_todo_valarm_blocks(std::string_view ical);

// Absolute UTC triggers moved by `delta` (rewritten as "TRIGGER;VALUE=DATE-TIME:..."); relative, floating and
// zoned triggers, and every other line, stay as they are.
std::vector<std::string> shift_todo_valarm_absolute_triggers(const std::vector<std::string>& blocks,
                                                              std::chrono::nanoseconds delta);

}  // namespace brimlet::caldav::ical
