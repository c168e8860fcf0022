/*
 * Turns iCalendar resource text into ParsedEvent values. The text is wrapped in a VCALENDAR if it
 * has none, read into components, and put under a ZoneScope holding the zones it defines itself,
 * before its events are read. Each VEVENT then passes through event_to_parsed, which brings DTEND
 * into the frame of DTSTART; an exception's id is restated in its master's frame, and an all-day
 * UNTIL is settled against a zone. read_resource_events keeps one event per UID and occurrence id,
 * while parse_vevent takes the first VEVENT alone and leaves its occurrence id as read.
 */
#include "caldav/ical/event_reader.h"


#include "ascii/ascii.h"
#include <charconv>
#include <limits>
#include <set>

#include "caldav/ical/attachment_forms.h"
#include "caldav/ical/event_times.h"
#include "caldav/ical/occurrence_key.h"
#include "caldav/ical/reader.h"
#include "caldav/ical/writer.h"
#include "calendar/recur_text/all_day_until.h"
#include "calendar/recur_text/date_lists.h"
#include "calendar/recur_text/parse.h"
#include "calendar/tz/zone.h"
#include "logging/log.h"

namespace brimlet::caldav::ical {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::caldav::ical";

// The first `count` characters (not bytes) of a UTF-8 text.
std::string_view head_chars(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < count && at < text.size(); ++n) {
    // Steps over one lead byte, then over the continuation bytes (10xxxxxx) behind it, so the cut
    // does not split a character: "é!" with a count of 1 gives the two bytes of "é".
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return text.substr(0, at);
}

// Length of a Unicode white-space character at the front (or back, with `from_back`) of the text, else 0.
std::size_t ical_unicode_blank(std::string_view s, bool from_back) {
  static constexpr std::string_view kMulti[] = {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9",
                                                "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  if (s.empty()) return 0;
  const char c = from_back ? s.back() : s.front();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (auto m : kMulti)
    if (from_back ? s.ends_with(m) : s.starts_with(m)) return m.size();
  // U+2000..U+200A
  if (s.size() >= 3) {
    const std::string_view three = from_back ? s.substr(s.size() - 3) : s.substr(0, 3);
    if (three[0] == '\xE2' && three[1] == '\x80' && static_cast<unsigned char>(three[2]) >= 0x80 &&
        static_cast<unsigned char>(three[2]) <= 0x8A)
      return 3;
  }
  return 0;
}

// Each call measures one blank in bytes, so a multi-byte blank is removed whole; a length of 0,
// which an empty text also gives, ends the loop.
std::string_view ical_trim_unicode(std::string_view s) {
  while (std::size_t n = ical_unicode_blank(s, false)) s.remove_prefix(n);
  while (std::size_t n = ical_unicode_blank(s, true)) s.remove_suffix(n);
  return s;
}

// A value that is only the prefix gives an empty string, which event_to_parsed takes as no
// organizer, author or attendee.
std::string mailto_address(std::string_view value) {
  if (value.starts_with("mailto:") || value.starts_with("MAILTO:")) value.remove_prefix(7);
  return std::string(ical_trim_unicode(value));
}

std::optional<std::string> param_of(const Property& p, std::string_view name) {
  if (const std::string* v = p.param(name)) return *v;
  return std::nullopt;
}

std::optional<std::uint32_t> read_sequence(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps v within 32 bits before the next multiplication, so the
    // 64-bit sum cannot overflow however long the text is; "4294967296" gives none.
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::optional<std::int64_t> read_size(std::string_view s) {
  s = ical_trim_unicode(s);
  // from_chars accepts no leading '+', so it is taken off first.
  if (s.starts_with('+')) s.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses trailing text: "12kb" gives none rather than 12.
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The metadata is read before the value is looked at, so an attachment whose value is empty, too
// large or no link is still returned, only without a url being set.
ParsedAttachment read_attachment(const Property& p) {
  ParsedAttachment a;
  a.managed_id = param_of(p, "MANAGED-ID");
  a.filename = param_of(p, "FILENAME");
  if (!a.filename) a.filename = param_of(p, "X-APPLE-FILENAME");
  if (const std::string* size = p.param("SIZE")) a.size = read_size(*size);
  a.fmttype = param_of(p, "FMTTYPE");
  const std::string_view value = ical_trim_unicode(p.value);
  if (value.empty()) return a;
  const auto encoding = param_of(p, "ENCODING");
  const auto type = param_of(p, "VALUE");
  if ((encoding && ascii::ieq(*encoding, "BASE64")) || (type && ascii::ieq(*type, "BINARY"))) {
    // The attachment's bytes themselves: offered as a data URL, never read as an address on some server.
    std::string encoded;
    // Blanks left by folding must go before the length is used below, since the size is worked out
    // from the count of base64 characters.
    for (char c : value)
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') encoded += c;
    std::size_t padding = 0;
    while (padding < 2 && padding < encoded.size() && encoded[encoded.size() - 1 - padding] == '=') ++padding;
    // Four characters carry three bytes, less one for each '=' at the end: "QUJDRA==" has 8
    // characters, so 6 - 2 = 4 bytes. The min keeps the unsigned subtraction from wrapping on a
    // text such as "=", where the left side is 0.
    const std::size_t bytes = encoded.size() / 4 * 3 - std::min(padding, encoded.size() / 4 * 3);
    // A SIZE that was read is kept as stated, but the limit below is tested against the computed
    // length, not against that claim.
    if (!a.size) a.size = static_cast<std::int64_t>(bytes);
    if (bytes > kInlineAttachmentLimit) {
      logging::warn(kTarget, "[iCal] 인라인 첨부 {} bytes — 상한 {} 초과, 내용 없이 기록", bytes, kInlineAttachmentLimit);
      return a;
    }
    a.url = "data:" + a.fmttype.value_or("application/octet-stream") + ";base64," + encoded;
    return a;
  }
  // A link is an http(s) address or a path on the account's own server; any other text (a file: path, a
  // scheme the download cannot speak, bytes without their encoding) is no address to fetch.
  if (is_attachment_link(value)) a.url = std::string(value);
  return a;
}

// A Component can hold a name in either map, so the single-valued one is tried first and then the
// front of the repeatable group. The pointer refers into the component and is valid only while
// that is unchanged.
const Property* organizer_like(const Component& c, std::string_view name) {
  if (const Property* p = c.single_prop(name)) return p;
  if (const auto* group = c.repeated(name); group && !group->empty()) return &group->front();
  return nullptr;
}

struct EndFrame {
  std::string dtend;
  // Set only when dtend was converted out of a zone of the end's own; a UTC end, or one left as
  // written, has none here.
  std::optional<std::string> end_timezone;
};

// DTEND brought into the frame of DTSTART.
EndFrame normalise_end(const DatePerhapsTime& start, const DatePerhapsTime& end) {
  using Kind = DatePerhapsTime::Kind;
  namespace parse = calendar::recur_text::parse;
  // The fallback for every case below where the end needs no conversion or cannot be converted.
  const std::string wall_text = date_perhaps_time_to_string(end);
  switch (end.kind) {
    case Kind::date:
    case Kind::floating: return {wall_text, std::nullopt};
    case Kind::utc: {
      if (start.kind != Kind::zoned) return {wall_text, std::nullopt};
      auto zone = parse::resolve_tz(start.tzid);
      if (!zone) {
        logging::warn(kTarget, "[iCal end-tz] start TZID resolve 실패 — DTEND(UTC) 혼합 프레임 정규화 생략 s_tz={}",
                      start.tzid);
        return {wall_text, std::nullopt};
      }
      // A UTC value's clock reading is its instant, so it needs no resolving. With a start in
      // Asia/Seoul, an end of 01:00Z becomes 10:00, the same clock the start is written in.
      return {format_wall(calendar::tz::to_wall(*zone, calendar::tz::Instant{end.wall.time_since_epoch()})),
              std::nullopt};
    }
    case Kind::zoned: break;
  }
  const std::string naive = format_wall(end.wall);
  if (start.kind == Kind::utc) {
    auto zone = parse::resolve_tz(end.tzid);
    if (!zone) {
      logging::warn(kTarget, "[iCal end-tz] end TZID resolve 실패 — UTC-start DTEND 정규화 생략 e_tz={}", end.tzid);
      return {wall_text, std::nullopt};
    }
    // A clock time skipped by a change to summer time names no instant, so there is nothing to
    // convert and the end stays as written.
    auto instant = resolve_local_instant(end.wall, *zone);
    if (!instant) {
      logging::warn(kTarget, "[iCal end-tz] end 벽시계가 DST gap — UTC-start DTEND 정규화 생략 e_tz={} naive={}",
                    end.tzid, naive);
      return {wall_text, std::nullopt};
    }
    // With a UTC start the end is stored in UTC too, and the zone it was written in is kept beside
    // it, as the text no longer shows it.
    return {format_utc(*instant), end.tzid};
  }
  // A floating or date-only start has no zone to bring the end into.
  if (start.kind != Kind::zoned) {
    logging::debug(kTarget, "[iCal end-tz] start 프레임 미정(floating/date) — cross-tz DTEND 정규화 생략 e_tz={}",
                   end.tzid);
    return {wall_text, std::nullopt};
  }
  if (start.tzid == end.tzid) return {wall_text, std::nullopt};
  auto start_zone = parse::resolve_tz(start.tzid);
  auto end_zone = parse::resolve_tz(end.tzid);
  if (!start_zone || !end_zone) {
    logging::warn(kTarget, "[iCal end-tz] tz resolve 실패 — cross-tz DTEND 정규화 생략 s_tz={} e_tz={}", start.tzid,
                  end.tzid);
    return {wall_text, std::nullopt};
  }
  // Two different names can resolve to the same zone; the clock time is then already right and no
  // end zone is recorded.
  if (*start_zone == *end_zone) return {wall_text, std::nullopt};
  auto instant = resolve_local_instant(end.wall, *end_zone);
  if (!instant) {
    logging::warn(kTarget, "[iCal end-tz] end 벽시계가 DST gap — DTEND 정규화 생략 e_tz={} naive={}", end.tzid, naive);
    return {wall_text, std::nullopt};
  }
  // For a start in America/New_York and an end of 18:00 in Europe/London in January, the instant
  // is 18:00Z, so dtend reads 13:00 and end_timezone keeps Europe/London.
  return {format_wall(calendar::tz::to_wall(*start_zone, *instant)), end.tzid};
}

std::string tzid_trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Each VTIMEZONE block of a raw resource text (lines split at line feeds, no unfolding), with its zone: the text
// after the first ":" of a TZID line at the block's own level, trimmed (a later one replaces it; empty when none),
// and the block's lines as written, CRLF-ended.
template <typename OnBlock>
void walk_vtimezone_blocks(std::string_view text, OnBlock&& on_block) {
  bool inside = false;
  int depth = 0;
  std::string zone, block;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    // Without a final line feed this steps one past the text's size, which ends the loop after the
    // last line.
    at = end + 1;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!inside) {
      if (ascii::ieq(line, "BEGIN:VTIMEZONE")) {
        inside = true;
        depth = 0;
        // Cleared for each block, so that one without a TZID does not report the name of the block
        // before it.
        zone.clear();
        block = std::string(line) + "\r\n";
      }
      continue;
    }
    // Appended before the end test, so the block handed on includes its own END line.
    block.append(line).append("\r\n");
    if (ascii::ieq(line, "END:VTIMEZONE")) {
      inside = false;
      on_block(zone, block);
      continue;
    }
    const std::string up = ascii::upper(line);
    if (up.starts_with("BEGIN:")) {
      // Nested parts such as STANDARD and DAYLIGHT raise the depth, and a TZID line counts only at
      // depth 0.
      ++depth;
    } else if (up.starts_with("END:")) {
      // The guard keeps a stray END line from taking the depth below 0, after which no TZID line
      // would match.
      if (depth > 0) --depth;
    } else if (depth == 0 && up.starts_with("TZID")) {
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) zone = tzid_trimmed(line.substr(colon + 1));
    }
  }
  if (inside) on_block(zone, block);  // a block the text never closes still counts
}

// The TZID of the one VTIMEZONE block of a raw resource text, when there is exactly one.
std::optional<std::string> single_vtimezone_tzid(std::string_view text) {
  int blocks = 0;
  std::string zone;
  walk_vtimezone_blocks(text, [&](const std::string& tzid, const std::string&) {
    ++blocks;
    zone = tzid;
  });
  // With several blocks the variable holds just the last one's name, so it means something only
  // when the count is exactly 1.
  if (blocks != 1 || zone.empty()) return std::nullopt;
  return zone;
}

// Each VTIMEZONE block of a raw resource text whose TZID the zone database does not know (a server's or client's
// own name) becomes a zone of its own, so that the events written in it are read in its rules rather than as
// floating: the zones of this text, whatever other texts define under the same names.
std::vector<calendar::tz::Zone> own_zones_of(std::string_view text) {
  std::vector<calendar::tz::Zone> zones;
  if (text.find("VTIMEZONE") == std::string_view::npos) return zones;
  walk_vtimezone_blocks(text, [&](const std::string& tzid, const std::string& block) {
    if (tzid.empty() || calendar::recur_text::parse::resolve_database_tz(tzid)) return;
    // A block that yields no zone is passed over and the walk goes on with the next.
    if (auto zone = calendar::tz::adopt_vtimezone(block)) zones.push_back(std::move(*zone));
  });
  return zones;
}

// Gathering into a set makes a zone named by both DTSTART and DTEND count once, which the caller's
// test for a single zone relies on.
void collect_tzids(const Property& p, std::set<std::string>& out) {
  if (const std::string* tz = p.param("TZID")) {
    std::string t = tzid_trimmed(*tz);
    if (!t.empty()) out.insert(std::move(t));
  }
}

}  // namespace

std::string ensure_vcalendar(std::string_view text) {
  if (text.find("BEGIN:VCALENDAR") != std::string_view::npos) return std::string(text);
  std::string out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n";
  out.append(text);
  // The leading line break puts END on a line of its own even when the text does not end with one.
  out += "\r\nEND:VCALENDAR";
  return out;
}

// Joins a repeatable group with commas, so EXDATE lines "A" and "B,C" give "A,B,C". Parameters are
// not carried along, which is why RDATE goes through stored_rdates instead.
std::optional<std::string> get_prop_value(const Component& component, std::string_view name) {
  if (const Property* p = component.single_prop(name)) return p->value;
  if (!is_repeatable_property(name)) return std::nullopt;
  const auto* group = component.repeated(name);
  if (!group || group->empty()) return std::nullopt;
  std::string joined = group->front().value;
  for (std::size_t i = 1; i < group->size(); ++i) joined.append(",").append((*group)[i].value);
  return joined;
}

namespace {

// Each RDATE's values with the frame it was written in, stored as the event's `rdate`.
std::optional<std::string> stored_rdates(const Component& vevent, const DatePerhapsTime& start) {
  namespace lists = calendar::recur_text::date_lists;
  const auto* group = vevent.repeated("RDATE");
  if (!group) return std::nullopt;
  std::vector<lists::DateProperty> properties;
  // TZID and VALUE travel with each line's values, as lines of one event may be written in
  // different frames.
  for (const auto& p : *group) properties.push_back({p.value, param_of(p, "TZID"), param_of(p, "VALUE")});
  const lists::StartFrame frame = start.kind == DatePerhapsTime::Kind::date       ? lists::StartFrame::date
                                  : start.kind == DatePerhapsTime::Kind::floating ? lists::StartFrame::floating
                                  : start.kind == DatePerhapsTime::Kind::utc      ? lists::StartFrame::utc
                                                                                  : lists::StartFrame::zoned;
  return lists::stored_text(properties, frame,
                            start.kind == DatePerhapsTime::Kind::zoned ? std::optional(start.tzid) : std::nullopt);
}

}  // namespace

// None is returned only for a missing or unreadable DTSTART, since the other times are framed or
// computed from it. Other parts that do not read are left unset.
std::optional<ParsedEvent> event_to_parsed(const Component& vevent) {
  const Property* start_prop = vevent.single_prop("DTSTART");
  if (!start_prop) return std::nullopt;
  auto start = read_date_perhaps_time(*start_prop);
  if (!start) return std::nullopt;
  ParsedEvent ev;
  ev.dtstart = date_perhaps_time_to_string(*start);
  ev.all_day = start->kind == DatePerhapsTime::Kind::date;
  if (start->kind == DatePerhapsTime::Kind::zoned) ev.event_timezone = start->tzid;

  std::optional<DatePerhapsTime> end;
  if (const Property* end_prop = vevent.single_prop("DTEND")) end = read_date_perhaps_time(*end_prop);
  if (const Property* duration = vevent.single_prop("DURATION")) ev.duration = duration->value;
  // A readable DTEND wins over DURATION, though ev.duration is kept either way. A DTEND that does
  // not read falls through, so the end is then computed from DURATION if there is one.
  if (end) {
    auto framed = normalise_end(*start, *end);
    ev.dtend = std::move(framed.dtend);
    ev.event_end_timezone = std::move(framed.end_timezone);
  } else if (ev.duration && !ev.duration->empty()) {
    ev.dtend = calendar::recur_text::parse::compute_end_from_duration(ev.dtstart, *ev.duration);
  }
  if (const Property* rid = vevent.single_prop("RECURRENCE-ID")) {
    // An id that does not read stays unset here; read_resource_events finds it again through
    // occurrence_id_unreadable and counts it.
    if (auto value = read_date_perhaps_time(*rid)) ev.recurrence_id = date_perhaps_time_to_string(*value);
  }
  if (const Property* seq = vevent.single_prop("SEQUENCE")) ev.sequence = read_sequence(seq->value);
  if (const Property* org = organizer_like(vevent, "ORGANIZER")) {
    std::string address = mailto_address(org->value);
    if (!address.empty()) {
      ev.organizer = std::move(address);
      ev.organizer_cn = param_of(*org, "CN");
    }
  }
  if (const auto* attendees = vevent.repeated("ATTENDEE")) {
    for (const auto& p : *attendees) {
      ParsedAttendee a;
      a.email = mailto_address(p.value);
      // An attendee is dropped when no address is left, whatever its other parameters say.
      if (a.email.empty()) continue;
      a.cn = param_of(p, "CN");
      a.role = param_of(p, "ROLE");
      a.partstat = param_of(p, "PARTSTAT");
      a.cutype = param_of(p, "CUTYPE");
      // A value other than TRUE, in any case, gives false; without the parameter the field keeps
      // its initial value.
      if (const std::string* rsvp = p.param("RSVP")) a.rsvp = ascii::ieq(*rsvp, "TRUE");
      ev.attendees.push_back(std::move(a));
    }
  }
  if (const Property* author = organizer_like(vevent, "X-NI-AUTHOR")) {
    std::string address = mailto_address(author->value);
    if (!address.empty()) ev.ni_author = CalendarAddress{std::move(address), param_of(*author, "CN")};
  }
  if (const auto* attachments = vevent.repeated("ATTACH"))
    for (const auto& p : *attachments) ev.attachments.push_back(read_attachment(p));
  // Without a UID the event gets a new random one on every parse. Two such events in one text
  // therefore do not share a key, and the uid cannot be used to recognise the event at the next
  // parse.
  if (const Property* uid = vevent.single_prop("UID"))
    ev.uid = uid->value;
  else
    ev.uid = random_uuid_v4();
  if (const Property* p = vevent.single_prop("SUMMARY")) ev.summary = p->value;
  if (const Property* p = vevent.single_prop("DESCRIPTION")) ev.description = p->value;
  if (const Property* p = vevent.single_prop("LOCATION")) ev.location = p->value;
  ev.rrule = get_prop_value(vevent, "RRULE");
  ev.status = get_prop_value(vevent, "STATUS");
  ev.exdate = get_prop_value(vevent, "EXDATE");
  ev.rdate = stored_rdates(vevent, *start);
  ev.color = get_prop_value(vevent, "COLOR");
  ev.transp = get_prop_value(vevent, "TRANSP");
  ev.classification = get_prop_value(vevent, "CLASS");
  return ev;
}

// Needs the event's zones to be resolvable, so it must run while the resource's ZoneScope is
// alive, and resource_text must be the text the VEVENT came from, whose VTIMEZONE may supply the
// zone.
void apply_all_day_until_tz_hint(ParsedEvent& event, const Component& vevent, std::string_view resource_text) {
  namespace until = calendar::recur_text::all_day_until;
  if (!event.all_day || !event.rrule) return;
  auto value = until::extract_until(*event.rrule);
  // Only an UNTIL written as an instant is ambiguous for an all-day series: 20240630T150000Z is 30
  // June in UTC but already 1 July in Asia/Seoul. A plain date such as 20240630 is left alone.
  if (!value || value->find('T') == std::string::npos || !value->ends_with('Z')) return;
  std::optional<std::string> hint;
  // The zone is sought from the nearest source outwards: DTSTART's own TZID, then the one zone the
  // event's properties agree on, then the text's one VTIMEZONE. Where a source names several zones
  // it decides nothing and the next is asked.
  if (const Property* start = vevent.single_prop("DTSTART"); start && start->param("TZID")) {
    std::string t = tzid_trimmed(*start->param("TZID"));
    if (!t.empty()) hint = std::move(t);
  }
  if (!hint) {
    std::set<std::string> zones;
    for (const auto& [name, p] : vevent.single) collect_tzids(p, zones);
    for (const auto& [name, group] : vevent.repeatable)
      for (const auto& p : group) collect_tzids(p, zones);
    if (zones.size() == 1) hint = *zones.begin();
  }
  if (!hint) hint = single_vtimezone_tzid(resource_text);
  // With no zone found, or a name that does not resolve, the rule keeps its UNTIL as written.
  if (!hint || !calendar::recur_text::parse::resolve_tz(*hint)) return;
  event.rrule = until::normalize_all_day_rrule_until(*event.rrule, hint);
}

namespace {

// The frame of each series the calendar holds the master of, by UID.
std::map<std::string, SeriesFrame, std::less<>> series_frames(const Calendar& calendar) {
  std::map<std::string, SeriesFrame, std::less<>> out;
  for (const auto& component : calendar.components) {
    // An exception is skipped because its DTSTART may be in another frame than the series it
    // belongs to.
    if (component.kind != "VEVENT" || component.single_prop("RECURRENCE-ID")) continue;
    const Property* uid = component.single_prop("UID");
    const Property* start = component.single_prop("DTSTART");
    if (!uid || !start) continue;
    const auto read = read_date_perhaps_time(*start);
    if (!read) continue;
    SeriesFrame frame;
    frame.all_day = read->kind == DatePerhapsTime::Kind::date;
    frame.utc = read->kind == DatePerhapsTime::Kind::utc;
    // A floating start sets neither of the flags nor a zone.
    if (read->kind == DatePerhapsTime::Kind::zoned) frame.zone = read->tzid;
    // emplace keeps the first entry, so of several masters with one UID the first readable one
    // gives the frame.
    out.emplace(uid->value, std::move(frame));
  }
  return out;
}

// A RECURRENCE-ID that is written but does not read: the VEVENT would be keyed as a master, and take the series'
// place or be dropped beside it.
bool occurrence_id_unreadable(const Component& vevent) {
  const Property* rid = vevent.single_prop("RECURRENCE-ID");
  return rid && !read_date_perhaps_time(*rid);
}

// An exception's id as its series names the occurrence, whatever form its client wrote it in: the store and every
// match then see one occurrence as one id.
void name_in_series_frame(ParsedEvent& event, const Component& vevent,
                          const std::map<std::string, SeriesFrame, std::less<>>& frames) {
  if (!event.recurrence_id) return;
  const auto frame = frames.find(event.uid);
  const Property* rid = vevent.single_prop("RECURRENCE-ID");
  // When the text holds no readable master for this UID, the id stays in the form it was read in.
  if (frame == frames.end() || !rid) return;
  const std::string* tzid = rid->param("TZID");
  // The raw value and its TZID are passed, not the id already read, so the occurrence is placed
  // from what was written. With a master in Asia/Seoul, an id of 20240105T000000Z names the
  // occurrence at 09:00 on 5 January.
  auto named = occurrence_in_frame(rid->value, tzid ? std::optional<std::string>(*tzid) : std::nullopt, frame->second);
  if (named) event.recurrence_id = std::move(*named);
}

}  // namespace

// Gives the events without the count of those not read; a caller that must know whether the text
// was read in full needs read_resource_events.
std::vector<ParsedEvent> parse_calendar_resource(std::string_view text) { return read_resource_events(text).events; }

ResourceEvents read_resource_events(std::string_view text) {
  const std::string wrapped = ensure_vcalendar(text);
  std::string error;
  auto calendar = read_calendar(wrapped, error);
  if (!calendar) {
    logging::debug(kTarget, "[parse_calendar_resource] {} {}", error, head_chars(wrapped, 300));
    // A text that does not read as a calendar gives an empty result, and the reason goes to the
    // log only.
    return {};
  }
  if (calendar->passed_over > 0)
    logging::warn(kTarget, "[parse_calendar_resource] {} component(s) nested deeper than {} levels not read; the "
                  "events around them are", calendar->passed_over, kMaxNesting);
  // A named local, so the zones stay in force until the function returns. It must precede the
  // reading of dates below, which look up zone names.
  const calendar::tz::ZoneScope own_zones(own_zones_of(wrapped));
  // Collected in a pass of its own because an exception may stand before its master in the text.
  const auto frames = series_frames(*calendar);
  std::vector<ParsedEvent> kept;
  // Holds positions in kept rather than pointers, which push_back could invalidate when the vector
  // grows.
  std::map<std::pair<std::string, std::optional<std::string>>, std::size_t> by_key;
  std::size_t skipped = 0, unread_ids = 0;
  for (const auto& component : calendar->components) {
    if (component.kind != "VEVENT") continue;
    auto event = event_to_parsed(component);
    // Must come before the key is built: two copies of one exception, one written in UTC and one
    // in the series' zone, then get the same key and are weighed against each other.
    if (event) name_in_series_frame(*event, component, frames);
    if (event && occurrence_id_unreadable(component)) {
      // Such an event is counted but still kept; having no occurrence id, it is keyed like a
      // master.
      ++unread_ids;
      logging::debug(kTarget, "[parse_calendar_resource] RECURRENCE-ID 해석 불가 uid={} recurrence_id_raw={}", event->uid,
                     component.single_prop("RECURRENCE-ID")->value);
    }
    if (!event) {
      ++skipped;
      const auto raw = [&](std::string_view name) {
        const Property* p = component.single_prop(name);
        return p ? "Some(\"" + p->value + "\")" : std::string("None");
      };
      logging::debug(kTarget,
                     "[parse_calendar_resource] event_to_parsed → None (DTSTART 부재/invalid) uid={} summary={} "
                     "dtstart_raw={}",
                     raw("UID"), raw("SUMMARY"), raw("DTSTART"));
      continue;
    }
    apply_all_day_until_tz_hint(*event, component, wrapped);
    auto key = std::make_pair(event->uid, event->recurrence_id);
    auto found = by_key.find(key);
    if (found == by_key.end()) {
      // The size before push_back is the index the event is about to take, so these two lines must
      // stay in this order.
      by_key.emplace(std::move(key), kept.size());
      kept.push_back(std::move(*event));
    } else if (kept[found->second].sequence.value_or(0) < event->sequence.value_or(0)) {
      // Replaced in place, so the order of first appearance holds. A missing SEQUENCE counts as 0
      // and a tie keeps the earlier event: with 2, none and 3 for one key, the first stays past
      // the second and gives way to the third.
      kept[found->second] = std::move(*event);
    }
  }
  if (skipped > 0 && kept.empty())
    logging::debug(kTarget,
                   "[parse_calendar_resource] 전체 {} VEVENT 가 DTSTART 부재/invalid 로 skip — wrapped ical 앞 500자: {}",
                   skipped, head_chars(wrapped, 500));
  // No VEVENT is counted twice, as the first number needs an event that failed to parse and the
  // second one that parsed.
  return {std::move(kept), skipped + unread_ids};
}

std::optional<ParsedEvent> parse_vevent(std::string_view text) {
  const std::string wrapped = ensure_vcalendar(text);
  std::string error;
  auto calendar = read_calendar(wrapped, error);
  if (!calendar) return std::nullopt;
  const calendar::tz::ZoneScope own_zones(own_zones_of(wrapped));
  for (const auto& component : calendar->components) {
    if (component.kind != "VEVENT") continue;
    auto event = event_to_parsed(component);
    if (event) apply_all_day_until_tz_hint(*event, component, wrapped);
    // Returns after the first VEVENT whatever came of it; if its DTSTART does not read the result
    // is none, and later VEVENTs are not tried.
    return event;
  }
  return std::nullopt;
}

// Works on raw lines, so the text needs no VCALENDAR around it. A caller can use the zones to read
// other values of the same text under the same rules.
std::vector<calendar::tz::Zone> resource_zones(std::string_view resource_text) { return own_zones_of(resource_text); }

}  // namespace brimlet::caldav::ical
