#pragma once
// A master's excluded occurrences as the `exdate` column keeps them: compact values joined by ",".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet::commands::calendar {

// Split at ",", each piece trimmed, empty pieces dropped.
std::vector<std::string> exdate_entries(const std::optional<std::string>& column);

// The list with the occurrence appended in compact form, unless an entry already names it (compared compact).
std::string add_exdate(const std::optional<std::string>& column, std::string_view recurrence_id);

}  // namespace brimlet::commands::calendar
