#pragma once
// The line walks shared by the readers and the editors of stored text: unfolded lines, each trimmed, for the alarm
// readers; logical lines, each keeping its own folds, for the edits that must give back every line they do not
// change as it was.
#include <string>
#include <string_view>
#include <vector>

namespace brimlet::caldav::ical::line_walk {

std::vector<std::string> lines(std::string_view text);
std::string_view trim(std::string_view text);

// One entry per content line, without its line end; a continuation stays inside its line as CRLF and its blank.
std::vector<std::string> logical_lines(std::string_view text);
// A logical line with its folds taken out.
std::string unfolded(std::string_view line);
// The trimmed, upper-cased line: "BEGIN:VEVENT" whatever case or blanks it was written in.
std::string marker_of(std::string_view line);
// The upper-cased name before the first ';' or ':'.
std::string property_name(std::string_view line);

}  // namespace brimlet::caldav::ical::line_walk
