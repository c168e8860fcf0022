#pragma once
// Outside text (a command name, a setting key, a server's answer) in a log line or an error answer is cut to an
// excerpt, so that one hostile value cannot make every line that mentions it megabytes long.
#include <cstddef>
#include <string>
#include <string_view>

namespace brimlet::logging {

inline constexpr std::size_t kExcerptBytes = 256;

// The text itself when it has at most `max_bytes` bytes; otherwise its first bytes up to that bound (never
// splitting a UTF-8 character) followed by "…(<whole length> bytes)".
std::string excerpt(std::string_view text, std::size_t max_bytes = kExcerptBytes);

}  // namespace brimlet::logging
