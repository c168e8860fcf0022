/*
 * Turns a calendar tree into iCalendar text. render_calendar writes the outer frame and hands each
 * component to render_component, which calls itself for nested ones and appends to the same output
 * string. A property first passes the name check in writable, then becomes one unfolded line in
 * content_line, where its value is escaped, and is folded last by append_folded_line. That order
 * matters: folding counts octets, so the escapes must already be in place.
 */
#include "caldav/ical/writer.h"

#include <chrono>
#include <cstdio>
#include <random>

namespace brimlet::caldav::ical {
namespace {

bool has_lower(std::string_view name) {
  for (char c : name)
    if (c >= 'a' && c <= 'z') return true;
  return false;
}

// Names come from our own code or the reader; neither CR nor LF may come out of one.
void append_name(std::string& out, std::string_view name) {
  for (char c : name)
    if (c != '\r' && c != '\n') out.push_back(c);
}

// For values with a syntax of their own: TEXT escapes would turn FREQ=WEEKLY;BYDAY=MO,TU into a
// value with "\;" and "\,", which is no longer a valid rule.
void append_verbatim(std::string& out, std::string_view value) {
  for (char c : value)
    if (c != '\r' && c != '\n') out.push_back(c);
}

bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Moves a break back to the start of a UTF-8 character, at most three bytes (invalid text breaks anyway).
std::size_t char_boundary(std::string_view line, std::size_t pos, std::size_t floor) {
  // With a three-byte character starting at 74 and the break at 75, the break moves to 74 and the
  // character goes whole to the next line.
  std::size_t p = pos;
  for (int k = 0; k < 3 && p > floor && p < line.size() && continuation_byte(line[p]); ++k) --p;
  return p > floor ? p : pos;
}

// Component kinds that must carry a DTSTAMP and a UID.
bool needs_stamp_and_uid(std::string_view kind) {
  return kind == "VEVENT" || kind == "VTODO" || kind == "VJOURNAL" || kind == "VFREEBUSY";
}

}  // namespace

std::string escape_text(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 8);
  // One pass over the input, so a backslash added here is not escaped again; a CRLF comes out as a
  // single "\n".
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case ',': out += "\\,"; break;
      case ';': out += "\\;"; break;
      case '\n': out += "\\n"; break;
      case '\r': break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string quote_param_value(std::string_view value) {
  std::string body;
  body.reserve(value.size() + 2);
  bool quote = false;
  for (char c : value) {
    switch (c) {
      case '^': body += "^^"; break;
      case '"': body += "^'"; break;
      case '\n': body += "^n"; break;
      case '\r': break;
      case ':':
      case ';': quote = true; body.push_back(c); break;
      default: body.push_back(c);
    }
  }
  // Inner double quotes are carets by now, so nothing inside can close the outer pair early.
  return quote ? "\"" + body + "\"" : body;
}

void append_folded_line(std::string& out, std::string_view line) {
  // A continuation line starts with a space that counts towards its 75 octets, which leaves 74 for
  // text: 160 ASCII octets without blanks split into 75, 74 and 11.
  constexpr std::size_t kFirst = 75, kNext = 74;
  std::size_t start = 0;
  std::size_t limit = kFirst;
  while (line.size() - start > limit) {
    std::size_t pos = char_boundary(line, start + limit, start);
    // Breaks one character earlier, so that a single blank of the text does not come right after
    // the folding space, where it could pass for part of the fold.
    if (line[pos] == ' ' || line[pos] == '\t') pos = char_boundary(line, pos - 1, start);
    if (pos <= start) pos = start + limit;  // never stall on a run of odd bytes
    out.append(line.substr(start, pos - start));
    out += "\r\n ";
    start = pos;
    limit = kNext;
  }
  out.append(line.substr(start));
  out += "\r\n";
}

std::string content_line(const Property& property) {
  std::string line;
  line.reserve(property.name.size() + property.value.size() + 16);
  append_name(line, property.name);
  for (const auto& [name, value] : property.params) {
    if (!is_name_token(name)) continue;  // it could close the parameters or start the value
    line.push_back(';');
    append_name(line, name);
    line.push_back('=');
    line += quote_param_value(value);
  }
  line.push_back(':');
  // A name with a lower-case letter skips the TEXT escapes whatever is_text_value would say; its
  // value only loses line breaks.
  if (!has_lower(property.name) && is_text_value(property.name, property.params))
    line += escape_text(property.value);
  else
    append_verbatim(line, property.value);
  return line;
}

// A property named BEGIN or END would be read back as a component's edge; a name that is no token could carry
// ':' or ';' and change what the line says.
bool writable(const Property& property) {
  return property.name != "BEGIN" && property.name != "END" && is_name_token(property.name);
}

void render_component(std::string& out, const Component& component) {
  out += "BEGIN:";
  append_name(out, component.kind);
  out += "\r\n";
  const bool stamped = needs_stamp_and_uid(component.kind);
  if (stamped && !component.single.contains("DTSTAMP")) append_folded_line(out, "DTSTAMP:" + utc_stamp_now());
  for (const auto& [name, prop] : component.single)
    if (writable(prop)) append_folded_line(out, content_line(prop));
  // Without a UID of its own the component gets a new one at each rendering, so a caller that
  // needs a stable identity has to set it beforehand.
  if (stamped && !component.single.contains("UID")) append_folded_line(out, "UID:" + random_uuid_v4());
  for (const auto& [name, group] : component.repeatable)
    for (const auto& prop : group)
      if (writable(prop)) append_folded_line(out, content_line(prop));
  for (const auto& sub : component.components) render_component(out, sub);
  out += "END:";
  append_name(out, component.kind);
  out += "\r\n";
}

std::string render_calendar(const Calendar& calendar) {
  std::string out = "BEGIN:VCALENDAR\r\n";
  for (const auto& prop : calendar.properties)
    if (writable(prop)) append_folded_line(out, content_line(prop));
  for (const auto& component : calendar.components) render_component(out, component);
  out += "END:VCALENDAR\r\n";
  return out;
}

std::string utc_stamp_now() {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const auto day = std::chrono::floor<std::chrono::days>(now);
  const std::chrono::year_month_day ymd{day};
  // Taking off the whole days leaves the time of day. The system clock counts from the Unix epoch
  // in UTC, so no zone conversion is needed before the "Z".
  const std::chrono::hh_mm_ss hms{now - day};
  char buf[24];
  std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

std::string random_uuid_v4() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  // hi fills the first three groups and lo the last two. The masks overwrite only the marker bits:
  // a third group abcd becomes 4bcd, and the fourth starts with 8, 9, a or b.
  std::uint64_t hi = engine(), lo = engine();
  hi = (hi & ~0xF000ULL) | 0x4000ULL;                         // version 4
  lo = (lo & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;  // variant 10
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08llx-%04llx-%04llx-%04llx-%012llx", static_cast<unsigned long long>(hi >> 32),
                static_cast<unsigned long long>((hi >> 16) & 0xFFFF), static_cast<unsigned long long>(hi & 0xFFFF),
                static_cast<unsigned long long>(lo >> 48), static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFULL));
  return buf;
}

}  // namespace brimlet::caldav::ical
