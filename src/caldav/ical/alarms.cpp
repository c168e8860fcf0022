#include "caldav/ical/alarms.h"

#include <limits>

#include "ascii/ascii.h"
#include "caldav/ical/event_reader.h"
#include "caldav/ical/line_walk.h"
#include "caldav/ical/occurrence_key.h"
#include "caldav/ical/text_input.h"
#include "caldav/ical/zone_blocks.h"
#include "calendar/recur_text/parse.h"
#include "logging/log.h"

namespace brimlet::caldav::ical {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::caldav::ical";

std::string ascii_digits(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c >= '0' && c <= '9') out.push_back(c);
  return out;
}

// One part of a duration: digit runs each followed by a unit letter of `units`; false on any malformation.
bool add_part(std::string_view part, std::string_view units, const std::int64_t* sizes, std::int64_t& total,
              bool& any) {
  std::int64_t number = 0;
  bool have_digits = false;
  for (char c : part) {
    if (c >= '0' && c <= '9') {
      if (number > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return false;
      number = number * 10 + (c - '0');
      have_digits = true;
      continue;
    }
    const char unit = ascii::to_upper(c);
    const auto at = units.find(unit);
    if (at == std::string_view::npos || !have_digits) return false;
    if (number > std::numeric_limits<std::int64_t>::max() / sizes[at]) return false;
    const std::int64_t seconds = number * sizes[at];
    if (total > std::numeric_limits<std::int64_t>::max() - seconds) return false;
    total += seconds;
    number = 0;
    have_digits = false;
    any = true;
  }
  return !have_digits;
}

std::optional<calendar::tz::Instant> instant_of(const DateTimeInput& input) {
  return calendar::tz::Instant{input.wall.time_since_epoch()};
}

// A floating value is the user's wall time: the instant it names in the local zone (the earlier of a repeated hour;
// in a skipped hour, the wall time read with the offset before the change, which lands just after it).
calendar::tz::Instant local_instant_of(const DateTimeInput& input) {
  if (input.utc) return calendar::tz::Instant{input.wall.time_since_epoch()};
  const auto zone = calendar::tz::local_zone();
  if (auto instant = calendar::tz::resolve(zone, input.wall).earliest()) return *instant;
  const calendar::tz::Instant as_utc{input.wall.time_since_epoch()};
  return as_utc - zone.offset_at(as_utc - std::chrono::days{1});
}

constexpr std::int64_t kLimit = 253402300799;  // 9999-12-31T23:59:59Z

// An anchor outside the years the calendar writes is none: an alarm counted from it would ring for a due or start
// the todo is never shown with.
std::optional<calendar::tz::Instant> writable(std::optional<calendar::tz::Instant> anchor) {
  constexpr std::int64_t kFirst = -62135596800;  // 0001-01-01T00:00:00Z
  if (!anchor) return std::nullopt;
  const std::int64_t at = anchor->time_since_epoch().count();
  if (at < kFirst || at > kLimit) return std::nullopt;
  return anchor;
}

// Adds seconds to an instant unless the result leaves the years the calendar can write.
std::optional<calendar::tz::Instant> shifted(calendar::tz::Instant anchor, std::int64_t seconds) {
  const std::int64_t base = anchor.time_since_epoch().count();
  if ((seconds > 0 && base > kLimit - seconds) || (seconds < 0 && base < -kLimit - seconds)) return std::nullopt;
  return anchor + std::chrono::seconds{seconds};
}

}  // namespace

std::optional<std::int64_t> parse_duration_to_seconds(std::string_view text) {
  text = line_walk::trim(text);
  if (text.empty()) return std::nullopt;
  std::int64_t sign = 1;
  if (text.front() == '-') {
    sign = -1;
    text.remove_prefix(1);
  } else if (text.front() == '+') {
    text.remove_prefix(1);
  }
  if (text.empty() || (text.front() != 'P' && text.front() != 'p')) return std::nullopt;
  text.remove_prefix(1);
  std::string_view date_part = text, time_part;
  bool has_time = false;
  if (auto t = text.find_first_of("Tt"); t != std::string_view::npos) {
    date_part = text.substr(0, t);
    time_part = text.substr(t + 1);
    has_time = true;
  }
  static constexpr std::int64_t kDateSizes[] = {604800, 86400};
  static constexpr std::int64_t kTimeSizes[] = {3600, 60, 1};
  std::int64_t total = 0;
  bool any = false;
  if (!add_part(date_part, "WD", kDateSizes, total, any)) return std::nullopt;
  if (has_time && !add_part(time_part, "HMS", kTimeSizes, total, any)) return std::nullopt;
  if (!any) return std::nullopt;
  return sign * total;
}

std::optional<std::string> alarm_line_recurrence_id(std::string_view line) {
  if (!ascii::upper(line).starts_with("RECURRENCE-ID")) return std::nullopt;
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::string(line_walk::trim(line.substr(colon + 1)));
}

namespace {

// A date or date-time property as written: its value, its zone and whether it is a date.
struct TimeLine {
  std::string value;
  std::optional<std::string> tzid;
  bool date = false;
};

std::optional<TimeLine> time_line(std::string_view line, std::string_view name) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view head = line.substr(0, colon);
  if (!ascii::ieq(line_walk::trim(head.substr(0, head.find(';'))), name)) return std::nullopt;
  TimeLine out{std::string(line_walk::trim(line.substr(colon + 1))), tzid_parameter(head), false};
  const std::string params = ascii::upper(head);
  const bool date_param = params.find("VALUE=DATE") != std::string::npos && params.find("VALUE=DATE-TIME") == std::string::npos;
  out.date = date_param || out.value.find('T') == std::string::npos;
  return out;
}

struct EventBlock {
  std::vector<std::string> lines;
  std::optional<TimeLine> recurrence_id, dtstart;
};

bool is_utc_text(std::string_view text) { return !text.empty() && (text.back() == 'Z' || text.back() == 'z'); }

// The one block the target names without reading a zone: written in the form the store names it in (its digits,
// UTC or not alike, and a local one in the series' own zone).
bool names_directly(const TimeLine& own, std::string_view target, const std::optional<TimeLine>& series_start) {
  if (ascii_digits(own.value) != ascii_digits(target) || is_utc_text(own.value) != is_utc_text(target)) return false;
  if (is_utc_text(target) || own.date) return true;
  const std::optional<std::string> series_zone = series_start ? series_start->tzid : std::nullopt;
  return own.tzid == series_zone;
}

// The zones a text's own VTIMEZONE blocks define, held while the text's times are read.
std::optional<calendar::tz::ZoneScope> own_zones_for(std::string_view ical) {
  if (ical.find("VTIMEZONE") == std::string_view::npos) return std::nullopt;
  return std::optional<calendar::tz::ZoneScope>(std::in_place, resource_zones(ical));
}

// The UID a block names, as written.
std::optional<std::string> uid_of(const EventBlock& block) {
  for (const auto& line : block.lines)
    if (ascii::upper(line).starts_with("UID:")) return std::string(line_walk::trim(std::string_view(line).substr(4)));
  return std::nullopt;
}

// Whether a VEVENT of the text overrides an occurrence of the event `uid` (a RECURRENCE-ID beside that UID).
bool overridden(std::string_view ical, const std::optional<std::string>& uid) {
  if (!uid || ascii::upper(ical).find("RECURRENCE-ID") == std::string::npos) return false;
  bool in_event = false, names_uid = false, has_rid = false;
  for (const auto& line : line_walk::lines(ical)) {
    if (ascii::ieq(line, "BEGIN:VEVENT")) {
      in_event = true;
      names_uid = has_rid = false;
      continue;
    }
    if (!in_event) continue;
    if (ascii::ieq(line, "END:VEVENT")) {
      if (names_uid && has_rid) return true;
      in_event = false;
      continue;
    }
    const std::string up = ascii::upper(line);
    if (up.starts_with("UID:") && line_walk::trim(std::string_view(line).substr(4)) == *uid) names_uid = true;
    if (alarm_line_recurrence_id(line)) has_rid = true;
  }
  return false;
}

// The chosen block's triggers; its start and length when one of them needs them.
EventAlarms alarms_of(const EventBlock& block, std::string_view ical) {
  EventAlarms out;
  bool in_alarm = false;
  bool placed = false;
  for (const auto& inner : block.lines) {
    if (ascii::ieq(inner, "BEGIN:VALARM")) {
      in_alarm = true;
      continue;
    }
    if (ascii::ieq(inner, "END:VALARM")) {
      in_alarm = false;
      continue;
    }
    if (!in_alarm) continue;
    const std::string up = ascii::upper(inner);
    if (up.size() < 7 || !up.starts_with("TRIGGER")) continue;
    const auto colon = inner.find(':');
    if (colon == std::string::npos) continue;
    const std::string params = up.substr(0, colon);
    const std::string_view value = line_walk::trim(std::string_view(inner).substr(colon + 1));
    if (todo_trigger_is_absolute(params, value)) {
      if (auto read = parse_datetime_input(value)) {
        out.triggers.push_back({EventTrigger::Anchor::instant, 0, calendar::tz::Instant{read->wall.time_since_epoch()}});
        placed = true;
      }
      continue;
    }
    const auto seconds = parse_duration_to_seconds(value);
    if (!seconds) continue;
    const bool from_end = params.find("RELATED=END") != std::string::npos;
    out.triggers.push_back({from_end ? EventTrigger::Anchor::end : EventTrigger::Anchor::start, *seconds, {}});
    placed = placed || from_end;
  }
  if (!placed) return out;
  const auto zones = own_zones_for(ical);
  std::optional<calendar::tz::Instant> end;
  std::optional<std::int64_t> duration;
  bool date_start = false;
  in_alarm = false;
  for (const auto& line : block.lines) {
    if (ascii::ieq(line, "BEGIN:VALARM")) in_alarm = true;
    if (ascii::ieq(line, "END:VALARM")) in_alarm = false;
    if (in_alarm) continue;
    if (!out.start) {
      if ((out.start = todo_prop_datetime(line, "DTSTART"))) date_start = time_line(line, "DTSTART")->date;
    }
    if (!end) end = todo_prop_datetime(line, "DTEND");
    if (const std::string up = ascii::upper(line); up.starts_with("RRULE") || up.starts_with("RDATE"))
      out.recurring = true;
    if (!duration && ascii::upper(line).starts_with("DURATION")) {
      if (auto colon = line.find(':'); colon != std::string::npos) duration = parse_duration_to_seconds(line.substr(colon + 1));
    }
  }
  // A master whose occurrences another block of the text overrides is a series too.
  if (!block.recurrence_id && !out.recurring) out.recurring = overridden(ical, uid_of(block));
  if (out.start && end)
    out.length = (*end - *out.start).count();
  else if (duration)
    out.length = *duration;
  else if (out.start)
    out.length = date_start ? 86'400 : 0;  // RFC 5545 3.6.1: a day for a date, an instant for a date-time
  return out;
}

// Whether the text may hold a VALARM: its markers, in any case, follow a colon ("BEGIN:VALARM"). A resource without
// one has no alarm to read, and most have none; the colons are few enough to jump between.
bool mentions_valarm(std::string_view ical) {
  constexpr std::string_view kWord = "VALARM";
  for (std::size_t at = ical.find(':'); at != std::string_view::npos; at = ical.find(':', at + 1))
    if (ascii::ieq(ical.substr(at + 1, kWord.size()), kWord)) return true;
  return false;
}

}  // namespace

EventAlarms read_event_alarms(std::string_view ical, const std::optional<std::string>& recurrence_id) {
  if (!mentions_valarm(ical)) return {};
  std::vector<EventBlock> occurrences;  // with a target: the blocks that carry a RECURRENCE-ID
  std::optional<TimeLine> series_start;
  EventBlock block;
  bool in_event = false;
  for (auto& line : line_walk::lines(ical)) {
    if (ascii::ieq(line, "BEGIN:VEVENT")) {
      block = EventBlock{};
      in_event = true;
      continue;
    }
    if (ascii::ieq(line, "END:VEVENT")) {
      if (!in_event) {
        block = EventBlock{};
        continue;
      }
      in_event = false;
      for (const auto& candidate : block.lines) {
        if (!block.recurrence_id && alarm_line_recurrence_id(candidate))
          block.recurrence_id = time_line(candidate, "RECURRENCE-ID");
        if (!block.dtstart) block.dtstart = time_line(candidate, "DTSTART");
      }
      if (!block.recurrence_id) {
        if (!recurrence_id) return alarms_of(block, ical);
        if (!series_start) series_start = block.dtstart;
      } else if (recurrence_id) {
        // With the master read, the occurrence named in the store's own form ends the walk.
        if (series_start && names_directly(*block.recurrence_id, *recurrence_id, series_start))
          return alarms_of(block, ical);
        occurrences.push_back(std::move(block));
      }
      block = EventBlock{};
      continue;
    }
    if (in_event) block.lines.push_back(std::move(line));
  }
  if (!recurrence_id) return {};
  for (const auto& candidate : occurrences)
    if (names_directly(*candidate.recurrence_id, *recurrence_id, series_start)) return alarms_of(candidate, ical);
  // Another client's form of the occurrence (UTC on a zoned series, another zone): the instant it names.
  const auto zones = own_zones_for(ical);
  for (const auto& candidate : occurrences) {
    const std::optional<TimeLine>& by = series_start ? series_start : candidate.dtstart;
    if (!by) continue;
    const auto frame = series_frame(by->value, by->tzid, by->date);
    if (same_occurrence(candidate.recurrence_id->value, candidate.recurrence_id->tzid, *recurrence_id, std::nullopt, frame))
      return alarms_of(candidate, ical);
  }
  return {};
}

std::vector<std::int64_t> offsets_from_start(const EventAlarms& alarms) {
  std::vector<std::int64_t> out;
  out.reserve(alarms.triggers.size());
  for (const auto& trigger : alarms.triggers) {
    switch (trigger.anchor) {
      case EventTrigger::Anchor::start:
        out.push_back(trigger.seconds);
        break;
      case EventTrigger::Anchor::end:
        if (alarms.length) out.push_back(*alarms.length + trigger.seconds);
        break;
      case EventTrigger::Anchor::instant:
        // A series rings it with one of its occurrences, not with its first start: the occurrence lists place it.
        if (alarms.start && !alarms.recurring) out.push_back((trigger.at - *alarms.start).count());
        break;
    }
  }
  return out;
}

std::vector<std::int64_t> extract_alarm_seconds(std::string_view ical, const std::optional<std::string>& recurrence_id) {
  return offsets_from_start(read_event_alarms(ical, recurrence_id));
}

bool todo_trigger_is_absolute(std::string_view params_upper, std::string_view value) {
  if (params_upper.find("VALUE=DATE-TIME") != std::string_view::npos) return true;
  if (!value.empty() && (value.front() == '+' || value.front() == '-')) value.remove_prefix(1);
  return value.empty() || (value.front() != 'P' && value.front() != 'p');
}

std::optional<calendar::tz::Instant> todo_prop_datetime(std::string_view line, std::string_view name) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view head = line.substr(0, colon);
  const std::string_view prop = line_walk::trim(head.substr(0, head.find(';')));
  if (ascii::upper(prop) != ascii::upper(name)) return std::nullopt;
  const std::string params = ascii::upper(head);
  const std::string_view value = line_walk::trim(line.substr(colon + 1));
  std::string dashless;
  for (char c : value)
    if (c != '-') dashless.push_back(c);
  const bool date_param = params.find("VALUE=DATE") != std::string::npos && params.find("VALUE=DATE-TIME") == std::string::npos;
  if (date_param || (value.find('T') == std::string_view::npos && dashless.size() == 8)) {
    const auto date = parse_date_input(value);
    if (!date) return std::nullopt;
    return date_local_midnight_utc(*date);
  }
  const std::optional<std::string> zone = tzid_parameter(head);
  std::optional<DateTimeInput> read;
  // A zone that cannot be read leaves the wall time floating.
  if (zone)
    read = parse_datetime_input(calendar::recur_text::parse::convert_to_utc(normalize_datetime(value), zone));
  else
    read = parse_datetime_input(value);
  if (!read) return std::nullopt;
  return local_instant_of(*read);
}

std::vector<calendar::tz::Instant> extract_todo_alarm_times_in(std::string_view ical) {
  // A DUE in a zone the text defines is read in that definition, whatever other texts call by the same name.
  const auto zones = own_zones_for(ical);
  std::vector<calendar::tz::Instant> out;
  std::vector<std::string> block;
  bool in_todo = false;
  auto process = [&](const std::vector<std::string>& lines) {
    std::optional<calendar::tz::Instant> start, due;
    for (const auto& line : lines) {
      if (!start) start = todo_prop_datetime(line, "DTSTART");
      if (!due) due = todo_prop_datetime(line, "DUE");
    }
    start = writable(start);
    due = writable(due);
    const auto fallback = due ? due : start;
    bool in_alarm = false;
    for (const auto& line : lines) {
      if (ascii::ieq(line, "BEGIN:VALARM")) {
        in_alarm = true;
        continue;
      }
      if (ascii::ieq(line, "END:VALARM")) {
        in_alarm = false;
        continue;
      }
      if (!in_alarm) continue;
      const std::string up = ascii::upper(line);
      if (up.size() < 7 || !up.starts_with("TRIGGER")) continue;
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string params = up.substr(0, colon);
      const std::string_view value = line_walk::trim(std::string_view(line).substr(colon + 1));
      std::optional<calendar::tz::Instant> fires;
      if (todo_trigger_is_absolute(params, value)) {
        if (auto read = parse_datetime_input(value)) fires = instant_of(*read);
      } else if (auto seconds = parse_duration_to_seconds(value)) {
        std::optional<calendar::tz::Instant> anchor = fallback;
        if (params.find("RELATED=START") != std::string::npos)
          anchor = start;
        else if (params.find("RELATED=END") != std::string::npos)
          anchor = due;
        if (anchor) fires = shifted(*anchor, *seconds);
      }
      if (fires)
        out.push_back(*fires);
      else
        logging::debug(kTarget, "[extract_todo_alarm_times] TRIGGER 계산 실패 — skip: {}", line);
    }
  };
  for (auto& line : line_walk::lines(ical)) {
    if (ascii::ieq(line, "BEGIN:VTODO")) {
      block.clear();
      in_todo = true;
      continue;
    }
    if (ascii::ieq(line, "END:VTODO")) {
      if (in_todo) process(block);
      in_todo = false;
      block.clear();
      continue;
    }
    if (in_todo) block.push_back(std::move(line));
  }
  return out;
}

}  // namespace brimlet::caldav::ical
