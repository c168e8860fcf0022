#pragma once
// The line walk shared by the alarm readers: unfolded text cut at line feeds, each line trimmed.
#include <string>
#include <string_view>
#include <vector>

namespace brimlet::caldav::ical::line_walk {

std::vector<std::string> lines(std::string_view text);
std::string_view trim(std::string_view text);

}  // namespace brimlet::caldav::ical::line_walk
