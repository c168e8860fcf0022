#pragma once
// Header values taken from a `mailto:` link: made safe for one header line, and address lists joined for the
// compose window's prefill.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet::mail::mailto {

// Each run of CR/LF becomes one space, then Unicode white space is trimmed at both ends, so a link cannot add
// header lines. Other control characters stay; callers drop a value that comes out empty.
std::string sanitize_header(std::string_view text);
// Absent for an empty list, otherwise the entries joined with ", " (empty entries are kept).
std::optional<std::string> join_non_empty(const std::vector<std::string>& entries);

}  // namespace brimlet::mail::mailto
