#pragma once
// A recurrence rule split into its parts: a leading "RRULE:" kept aside, the rest cut at ";".
#include <string>
#include <string_view>
#include <vector>

namespace brimlet::calendar::recur_text::rule_parts {

struct Split {
  std::string_view prefix;             // "RRULE:" or empty
  std::vector<std::string_view> parts;
};
Split split(std::string_view rule);
// Whether a part's key (the text before its first "=", trimmed) is UNTIL, ASCII case ignored.
bool is_until(std::string_view part);
std::string_view value_of(std::string_view part);  // after the first "=", trimmed
std::string_view trim(std::string_view text);

}  // namespace brimlet::calendar::recur_text::rule_parts
