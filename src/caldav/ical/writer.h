#pragma once
// The iCalendar writer: the content-line rules every calendar text the program hands to a server follows. Lines
// end in CRLF; single-valued properties come by name in byte order, then the repeatable groups by name, then the
// sub-components; parameters by name; TEXT values escaped; lines folded at 75 octets on UTF-8 boundaries.
// No value or parameter value ever carries a raw CR or LF out: TEXT writes a line feed as "\n", parameter values
// write it in RFC 6868 form (with '"' and '^'), and every other value drops both, so no value can start a
// content line of its own.
#include <string>
#include <string_view>

#include "caldav/ical/component.h"

namespace brimlet::caldav::ical {

// '\' as "\\", ',' as "\,", ';' as "\;", a line feed as "\n"; a carriage return is dropped.
std::string escape_text(std::string_view value);
// A parameter value as written: RFC 6868 carets for '^', '"' and line feeds, CRs dropped, double quotes around
// a value holding ':' or ';'.
std::string quote_param_value(std::string_view value);
// Appends one content line (without its CRLF) folded, then CRLF.
void append_folded_line(std::string& out, std::string_view line);
// Name, parameters, ':' and value of one property, without CRLF.
std::string content_line(const Property& property);

void render_component(std::string& out, const Component& component);
// BEGIN:VCALENDAR, its properties in order, its components, END:VCALENDAR.
std::string render_calendar(const Calendar& calendar);

// "%Y%m%dT%H%M%SZ" of the current time.
std::string utc_stamp_now();
// A random version-4 UUID, lower-case with hyphens.
std::string random_uuid_v4();

}  // namespace brimlet::caldav::ical
