/*
 * Builds the text of one event in two stages: the fields are first set as properties on a
 * Component, then the rendered text gets its alarms and zone blocks spliced in. Both entry points
 * test the start before anything else and return an empty text when it cannot be read. After that
 * they share the same body, tail and finishing step; a master adds its rule, excluded dates and
 * attachments, an exception its RECURRENCE-ID. Any other date that cannot be read costs just its
 * own property and a warning, so the event is still written.
 */
#include "caldav/ical/vevent_writer.h"


#include "ascii/ascii.h"
#include <cstdio>

#include "caldav/ical/attachment_forms.h"
#include "caldav/ical/event_times.h"
#include "caldav/ical/writer.h"
#include "caldav/ical/zone_blocks.h"
#include "calendar/recur_text/all_day_until.h"
#include "calendar/recur_text/format.h"
#include "logging/log.h"

namespace brimlet::caldav::ical {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::caldav::ical";

std::string compact_date_text(std::chrono::year_month_day d) {
  char buf[16];
  // Zero-padded to the eight digits of an iCalendar DATE: 7 March 2025 becomes "20250307".
  std::snprintf(buf, sizeof buf, "%04d%02u%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

std::string compact_wall_text(calendar::tz::Wall wall) {
  // Floor rather than truncation, so that a wall time before 1970 also splits into its own day and
  // a time of day from 00:00:00 up. 14:05:07 on 9 March 2025 gives "20250309T140507"; the caller
  // adds the "Z" of a UTC value.
  const auto day = std::chrono::floor<std::chrono::days>(wall);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{wall - day};
  char buf[24];
  std::snprintf(buf, sizeof buf, "%04d%02u%02uT%02d%02d%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

// Rust's debug form of a text and of an optional text, as the log lines show them.
std::string writer_debug_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}
std::string writer_debug_opt(const std::optional<std::string>& s) { return s ? "Some(" + writer_debug_text(*s) + ")" : "None"; }

// The one path by which DTSTART and a timed DTEND reach the event. An all-day text is read as a
// date and the zone is ignored. A text that cannot be read leaves the property unset, and the
// caller learns of it through the log alone, which is why the entry points test the start
// beforehand.
void set_date_property(Component& vevent, std::string_view name, std::string_view text,
                       const std::optional<std::string>& time_zone, bool all_day, std::string_view log_tag) {
  if (all_day) {
    auto date = parse_date_input(text);
    if (!date) {
      logging::warn(kTarget, "[iCal {}] DATE 파싱 실패 — {} 생략됨 input={} all_day=true", log_tag, name, writer_debug_text(text));
      return;
    }
    // The VALUE parameter is required: without it a reader expects a DATE-TIME in DTSTART and
    // DTEND.
    vevent.set(std::string(name), compact_date_text(*date), {{"VALUE", "DATE"}});
    return;
  }
  auto value = parse_datetime_input(text);
  if (!value) {
    logging::warn(kTarget, "[iCal {}] DATETIME 파싱 실패 — {} 생략됨 input={} tz={}", log_tag, name, writer_debug_text(text),
                  writer_debug_opt(time_zone));
    return;
  }
  auto prop = to_date_perhaps_time(std::string(name), *value, time_zone);
  // Replaces an earlier property of the same name, so a second call never leaves two starts or two
  // ends.
  vevent.single.insert_or_assign(prop.name, std::move(prop));
}

// The fields both writers share, in the writers' order of steps.
Component event_body(const EventFields& e) {
  Component vevent;
  vevent.kind = "VEVENT";
  vevent.set("UID", e.uid);
  vevent.set("SUMMARY", e.summary);
  vevent.set("DTSTAMP", utc_stamp_now());
  // Expects a start that validate_dtstart has accepted; an unreadable one would just be dropped
  // here and leave a VEVENT without DTSTART.
  apply_dtstart(vevent, e.dtstart, e.time_zone, e.all_day);
  // RFC 5545 allows DTEND or DURATION in a VEVENT but not both, so a given duration wins and the
  // end is not even read.
  if (e.duration)
    vevent.set("DURATION", *e.duration);
  else if (e.dtend)
    apply_dtend(vevent, e.dtstart, *e.dtend, e.time_zone, e.all_day);
  if (e.location) vevent.set("LOCATION", *e.location);
  if (e.description) vevent.set("DESCRIPTION", *e.description);
  vevent.set("STATUS", e.status ? ascii::upper(*e.status) : std::string("CONFIRMED"));
  return vevent;
}

// Kept apart from event_body because the master writer sets RRULE and EXDATE between the two.
// TRANSP is written even when the event has none, as OPAQUE, which is also what RFC 5545 assumes
// when it is absent.
void event_tail(Component& vevent, const EventFields& e) {
  if (e.color) vevent.set("COLOR", *e.color);
  vevent.set("TRANSP", e.transp.value_or("OPAQUE"));
  if (e.classification) vevent.set("CLASS", *e.classification);
  if (e.sequence) vevent.set("SEQUENCE", std::to_string(*e.sequence));
  append_attendees_organizer_author(vevent, e.attendees, e.organizer, e.author);
}

// The order matters: the alarms need the rendered "END:VEVENT" to be placed, and the zone step
// comes last so that it works on the otherwise finished text. The stored text is passed along when
// there is one, for the zone blocks it already holds.
std::string finish_event_text(Component vevent, const EventFields& e) {
  std::string text = build_calendar_with(std::move(vevent));
  if (e.alarms && !e.alarms->empty()) text = insert_event_alarms(std::move(text), *e.alarms);
  if (e.stored_ical) return with_zone_blocks(std::move(text), {*e.stored_ical});
  return with_zone_blocks(std::move(text));
}

}  // namespace

// Gives the reason for a refusal, so a value in the result means failure. A start of nothing but
// blanks counts as empty, and the same text may pass or fail depending on all_day, as each form
// has its own reader.
std::optional<std::string> validate_dtstart(std::string_view dtstart, bool all_day) {
  const std::string_view t = ascii::trim(dtstart);
  if (t.empty()) return "dtstart 가 empty";
  const bool readable = all_day ? parse_date_input(t).has_value() : parse_datetime_input(t).has_value();
  if (!readable) return "dtstart parse 불가";
  return std::nullopt;
}

Property to_date_perhaps_time(std::string name, const DateTimeInput& value, const std::optional<std::string>& time_zone) {
  Property p;
  p.name = std::move(name);
  // A UTC value drops the zone even when one is given, since RFC 5545 forbids TZID on it. 09:00 on
  // 1 May 2025 becomes "20250501T090000Z" in UTC, or "20250501T090000" with TZID=Asia/Seoul when
  // that zone is given.
  if (value.utc) {
    p.value = compact_wall_text(value.wall) + "Z";
  } else {
    p.value = compact_wall_text(value.wall);
    if (time_zone) p.params.emplace("TZID", *time_zone);
  }
  return p;
}

void apply_dtstart(Component& vevent, std::string_view dtstart, const std::optional<std::string>& time_zone,
                   bool all_day) {
  set_date_property(vevent, "DTSTART", dtstart, time_zone, all_day, "apply_dtstart");
}

void apply_dtend(Component& vevent, std::string_view dtstart, std::string_view dtend,
                 const std::optional<std::string>& time_zone, bool all_day) {
  if (all_day) {
    auto end = parse_date_input(dtend);
    if (!end) {
      logging::warn(kTarget, "[iCal apply_dtend] DATE 파싱 실패 — DTEND 생략됨 input={} all_day=true", writer_debug_text(dtend));
      return;
    }
    // A DATE in DTEND is exclusive in iCalendar: an event filling just 1 May ends on 2 May. The
    // helper needs the start as well as the end, the sole use of dtstart here; when it gives no
    // date, the end is written as it was read.
    const auto written = all_day_exclusive_end(dtstart, dtend).value_or(*end);
    vevent.set("DTEND", compact_date_text(written), {{"VALUE", "DATE"}});
    return;
  }
  set_date_property(vevent, "DTEND", dtend, time_zone, false, "apply_dtend");
}

void append_attendees_organizer_author(Component& vevent, const std::optional<std::vector<ParsedAttendee>>& attendees,
                                       const std::optional<CalendarAddress>& organizer,
                                       const std::optional<CalendarAddress>& author) {
  // The organizer is written only beside at least one attendee; an event without attendees gets no
  // ORGANIZER even when the fields name one. The author below does not depend on either.
  if (attendees && !attendees->empty()) {
    for (const auto& a : *attendees) {
      std::map<std::string, std::string, std::less<>> params;
      // Without a name, the part before the "@" stands in for it, so a mailbox called "sales"
      // shows as CN=sales. An address with no "@", or starting with one, gets no CN.
      if (a.cn) {
        params.emplace("CN", *a.cn);
      } else if (auto at = a.email.find('@'); at != std::string::npos && at > 0) {
        params.emplace("CN", a.email.substr(0, at));
      }
      if (a.role) params.emplace("ROLE", *a.role);
      if (a.partstat) params.emplace("PARTSTAT", *a.partstat);
      if (a.cutype) params.emplace("CUTYPE", *a.cutype);
      // Three states: an unset rsvp writes no parameter, which is not the same text as an explicit
      // FALSE.
      if (a.rsvp) params.emplace("RSVP", *a.rsvp ? "TRUE" : "FALSE");
      vevent.append("ATTENDEE", "mailto:" + a.email, std::move(params));
    }
    if (organizer) {
      // Compared without regard to case and then kept as written, so an address that already has
      // the scheme does not end up as "mailto:mailto:...".
      const bool prefixed = organizer->email.size() >= 7 && ascii::upper(organizer->email.substr(0, 7)) == "MAILTO:";
      std::map<std::string, std::string, std::less<>> params;
      if (organizer->cn) params.emplace("CN", *organizer->cn);
      vevent.set("ORGANIZER", prefixed ? organizer->email : "mailto:" + organizer->email, std::move(params));
    } else {
      logging::warn(kTarget, "[to_ical_vevent] ATTENDEE 1+ 인데 organizer=None — RFC 5545 §3.8.4.3 위반 가능");
    }
  }
  if (author) {
    std::map<std::string, std::string, std::less<>> params;
    if (author->cn) params.emplace("CN", *author->cn);
    vevent.set("X-NI-AUTHOR", author->email, std::move(params));
  }
}

// Knows nothing of the component's kind; to_ical_vtodo wraps its VTODO with it too.
std::string build_calendar_with(Component component) {
  Calendar calendar;
  calendar.properties.push_back({"VERSION", {}, "2.0"});
  calendar.properties.push_back({"PRODID", {}, "-//Brimlet//Desktop//EN"});
  calendar.properties.push_back({"CALSCALE", {}, "GREGORIAN"});
  calendar.components.push_back(std::move(component));
  return render_calendar(calendar);
}

std::string seconds_to_ical_trigger(std::int64_t seconds) {
  const bool negative = seconds < 0;
  // Negated as unsigned, because the lowest int64 value has no positive counterpart and negating
  // it as signed would overflow. For -5400 the magnitude is 5400: 1 hour, remainder 1800, 30
  // minutes, so "-PT1H30M".
  const std::uint64_t magnitude =
      negative ? static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(seconds) : static_cast<std::uint64_t>(seconds);
  const std::uint64_t hours = magnitude / 3600;
  const std::uint64_t remainder = magnitude - hours * 3600;
  const std::uint64_t minutes = remainder / 60;
  const std::uint64_t secs = magnitude % 60;
  std::string parts;
  if (magnitude >= 3600) parts += std::to_string(hours) + "H";
  if (remainder >= 60) parts += std::to_string(minutes) + "M";
  if (secs != 0) parts += std::to_string(secs) + "S";
  // Zero leaves no part at all, and a bare "PT" is not a valid duration.
  if (parts.empty()) parts = "0M";
  return std::string(negative ? "-" : "") + "PT" + parts;
}

std::string insert_event_alarms(std::string text, const std::vector<std::int64_t>& alarms) {
  // Searched from the end, so the same words inside a summary or description are not taken for the
  // end of the component. A text without the marker comes back unchanged.
  const std::size_t at = text.rfind("END:VEVENT");
  if (at == std::string::npos || alarms.empty()) return text;
  std::string blocks;
  for (std::int64_t offset : alarms)
    blocks += "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Reminder\r\nTRIGGER:" + seconds_to_ical_trigger(offset) +
              "\r\nEND:VALARM\r\n";
  text.insert(at, blocks);
  return text;
}

std::string to_ical_vevent_with_attachments(const EventFields& e) {
  if (auto reason = validate_dtstart(e.dtstart, e.all_day)) {
    logging::error(kTarget,
                   "[to_ical_vevent] {} — RFC 5545 §3.6.1 위반 ICS PUT 방지 위해 빈 String 반환 dtstart={} all_day={} "
                   "uid={} summary={}",
                   *reason, writer_debug_text(e.dtstart), e.all_day, e.uid, e.summary);
    return {};
  }
  Component vevent = event_body(e);
  if (e.rrule) {
    // RFC 5545 wants UNTIL in the value type of DTSTART, so the rule of an all-day series goes
    // through the normalizer with the zone; a timed rule is written as given.
    vevent.set("RRULE", e.all_day ? calendar::recur_text::all_day_until::normalize_all_day_rrule_until(*e.rrule, e.time_zone)
                                  : *e.rrule);
  }
  // The list carries one set of parameters for all its dates. TZID is added only to a timed list
  // without any "Z", since UTC values may not have one.
  if (e.exdate) {
    std::map<std::string, std::string, std::less<>> params;
    if (e.all_day)
      params.emplace("VALUE", "DATE");
    else if (e.time_zone && e.exdate->find('Z') == std::string::npos)
      params.emplace("TZID", *e.time_zone);
    vevent.set("EXDATE", *e.exdate, std::move(params));
  }
  event_tail(vevent, e);
  if (e.attachments) {
    for (const auto& a : *e.attachments) {
      // An attachment without an address has nothing to write and is skipped; the others keep
      // their order.
      if (!a.url || a.url->empty()) continue;
      std::map<std::string, std::string, std::less<>> params;
      if (a.managed_id) params.emplace("MANAGED-ID", *a.managed_id);
      if (a.filename) params.emplace("FILENAME", *a.filename);
      if (a.size) params.emplace("SIZE", std::to_string(*a.size));
      if (a.fmttype) params.emplace("FMTTYPE", *a.fmttype);
      if (auto bytes = inline_attachment_of(*a.url)) {
        // Bytes that came inline go back inline, not as an address.
        params.emplace("ENCODING", "BASE64");
        params.emplace("VALUE", "BINARY");
        // The type found in the inline data is used only when the record names none, so a stated
        // FMTTYPE wins.
        if (!a.fmttype) params.emplace("FMTTYPE", bytes->media_type);
        vevent.append("ATTACH", bytes->base64, std::move(params));
        continue;
      }
      vevent.append("ATTACH", *a.url, std::move(params));
    }
  }
  return finish_event_text(std::move(vevent), e);
}

// Takes the same fields as the master writer but does not read rrule, exdate or attachments.
std::string to_ical_vevent_exception(const EventFields& e, std::string_view recurrence_id,
                                     const std::optional<std::string>& recurrence_id_tz) {
  if (auto reason = validate_dtstart(e.dtstart, e.all_day)) {
    logging::error(kTarget,
                   "[to_ical_vevent_exception] {} — RFC 5545 §3.6.1 위반 ICS PUT 방지 위해 빈 String 반환 dtstart={} "
                   "all_day={} uid={} summary={} recurrence_id={}",
                   *reason, writer_debug_text(e.dtstart), e.all_day, e.uid, e.summary, recurrence_id);
    return {};
  }
  Component vevent = event_body(e);
  event_tail(vevent, e);
  const std::string compact = calendar::recur_text::format::to_rfc5545_compact(recurrence_id);
  // The form follows the recurrence id itself, not e.all_day, and its zone is passed separately
  // from the event's. The id names the occurrence as the series has it, so an all-day occurrence
  // moved to a timed slot still needs a DATE here to be matched.
  if (compact.find('T') == std::string::npos)
    vevent.append("RECURRENCE-ID", compact, {{"VALUE", "DATE"}});
  else if (recurrence_id_tz && !compact.ends_with('Z'))  // a UTC value takes no zone
    vevent.append("RECURRENCE-ID", compact, {{"TZID", *recurrence_id_tz}});
  else
    vevent.set("RECURRENCE-ID", compact);
  return finish_event_text(std::move(vevent), e);
}

}  // namespace brimlet::caldav::ical
