#pragma once
// The compact iCalendar forms of stored texts.
#include <string>
#include <string_view>

namespace brimlet::calendar::recur_text::format {

// "-", ":" and blanks removed, a fraction of a second dropped, a trailing "Z" kept.
std::string to_rfc5545_compact(std::string_view value);
// The first 8 bytes when a character begins at the 9th, else the whole text.
std::string date_head8(std::string_view text);

}  // namespace brimlet::calendar::recur_text::format
