#pragma once
// The iCalendar reader: text into a `Calendar`. Values are kept as written (case included), TEXT values with
// their escapes resolved, parameter values without their quotes and with RFC 6868 carets resolved, CRs inside
// lines dropped; bytes that are not UTF-8 become U+FFFD. A text that holds no VCALENDAR, a component inside it
// left open at the end, or an END that closes another kind than the open one fail the whole read. A component
// nested deeper than `kMaxNesting` is matched like any other but read into nothing (counted in
// `Calendar::passed_over`): the tree stays shallow enough to copy, compare and write, and the component around
// it is still read. Its text is not lost: callers that store a resource keep the text as received.
#include <optional>
#include <string>
#include <string_view>

#include "caldav/ical/component.h"

namespace brimlet::caldav::ical {

inline constexpr int kMaxNesting = 32;

// Every VCALENDAR of the text, their properties and components joined in order; none with `error` set on failure.
std::optional<Calendar> read_calendar(std::string_view text, std::string& error);

// The TEXT escapes resolved: "\\", "\,", "\;" and "\:" give the character, "\n" and "\N" a line feed; any other
// backslash stays.
std::string unescape_text(std::string_view value);

}  // namespace brimlet::caldav::ical
