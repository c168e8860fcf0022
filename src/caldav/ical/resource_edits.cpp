/*
 * Edits and compares iCalendar resources as text. merge_vcalendar_vevents reads its inputs into
 * components and writes one new calendar, while patch_vevent_personal_fields and
 * add_missing_sequence walk the lines and copy through those they do not change. The merge and the
 * personal patch both end in with_zone_blocks, which supplies the time zones.
 * normalize_for_backfill_compare gives a form for comparing, not for storing, and
 * split_until_value gives an UNTIL that set_rrule_until can put into a rule. The functions keep no
 * state between calls, and those that return an optional give none when they have no result to
 * write.
 */
#include "caldav/ical/resource_edits.h"


#include "ascii/ascii.h"
#include <algorithm>
#include <map>

#include "caldav/ical/alarms.h"
#include "caldav/ical/event_reader.h"
#include "caldav/ical/event_times.h"
#include "caldav/ical/line_walk.h"
#include "caldav/ical/reader.h"
#include "caldav/ical/text_input.h"
#include "caldav/ical/vevent_writer.h"
#include "caldav/ical/writer.h"
#include "caldav/ical/zone_blocks.h"
#include "calendar/recur_text/all_day_until.h"
#include "calendar/recur_text/format.h"
#include "logging/log.h"

namespace brimlet::caldav::ical {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::caldav::ical";

// Text that lands in a finished resource line by line: a CR or LF would start a line of its own.
std::string one_line(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '\r' && c != '\n') out.push_back(c);
  return out;
}

bool is_block_marker(std::string_view line, std::string_view what) { return line_walk::marker_of(line) == what; }

std::string name_of(std::string_view line) {
  const std::size_t cut = line.find_first_of(":;");
  return ascii::upper(line.substr(0, cut));
}

// An ATTENDEE or ORGANIZER line without its SCHEDULE-STATUS parameters.
std::string without_schedule_status(std::string_view line) {
  // Characters are copied until the first ';', then each parameter is held back until its end is
  // known and is either appended whole or dropped.
  // ATTENDEE;SCHEDULE-STATUS="2.0;ok";CN=Ann:mailto:a@b comes out as ATTENDEE;CN=Ann:mailto:a@b.
  std::string out;
  bool quoted = false;
  std::size_t param_start = std::string_view::npos;
  std::size_t i = 0;
  const auto flush_param = [&](std::size_t end) {
    if (param_start == std::string_view::npos) return;
    const std::string_view param = line.substr(param_start, end - param_start);  // includes its ';'
    if (!ascii::upper(param.substr(1)).starts_with("SCHEDULE-STATUS=")) out.append(param);
    param_start = std::string_view::npos;
  };
  for (; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') quoted = !quoted;
    // Inside quotes a ':' or ';' belongs to the parameter value; without this test a quoted
    // address such as "mailto:a@b" would end the parameters too early.
    if (!quoted && c == ':') break;
    if (!quoted && c == ';') {
      flush_param(i);
      param_start = i;
      continue;
    }
    if (param_start == std::string_view::npos) out.push_back(c);
  }
  flush_param(i);
  out.append(line.substr(i));
  return out;
}

}  // namespace

std::string merge_vcalendar_vevents(const std::vector<std::string>& texts,
                                    const std::vector<std::string_view>& zone_sources) {
  using Key = std::pair<std::string, std::optional<std::string>>;
  // The map finds a VEVENT by its UID and recurrence id but sorts its keys; this list keeps the
  // order in which they first appeared.
  std::vector<Key> order;
  std::map<Key, Component> by_key;
  for (const auto& text : texts) {
    const std::string wrapped = ensure_vcalendar(text);
    std::string error;
    auto calendar = read_calendar(wrapped, error);
    if (!calendar) {
      logging::warn(kTarget, "[iCal merge] VCALENDAR 파싱 실패 — 무시 src_len={} err={}", text.size(), error);
      // One unreadable text is logged and passed over, and the others are still merged.
      continue;
    }
    for (auto& component : calendar->components) {
      // Only VEVENTs are carried over, so the VTIMEZONE blocks read here are lost from the tree;
      // the zone sources at the end bring them back.
      if (component.kind != "VEVENT") continue;
      Key key;
      if (const Property* uid = component.single_prop("UID")) key.first = uid->value;
      if (const Property* rid = component.single_prop("RECURRENCE-ID")) {
        if (auto value = read_date_perhaps_time(*rid)) key.second = date_perhaps_time_to_string(*value);
      } else if (const auto* rids = component.repeated("RECURRENCE-ID"); rids && !rids->empty()) {
        if (auto value = read_date_perhaps_time(rids->back())) key.second = date_perhaps_time_to_string(*value);
      }
      // A later text replaces an earlier VEVENT with the same key but keeps its place. If A, B and
      // then a new A come in, the result is the new A followed by B.
      auto [it, fresh] = by_key.insert_or_assign(key, std::move(component));
      if (fresh) order.push_back(std::move(key));
    }
  }
  Calendar merged;
  merged.properties.push_back({"VERSION", {}, "2.0"});
  merged.properties.push_back({"PRODID", {}, "-//Brimlet//Desktop//EN"});
  merged.properties.push_back({"CALSCALE", {}, "GREGORIAN"});
  for (const auto& key : order) merged.components.push_back(std::move(by_key[key]));
  // The zones come again from the texts, in their order: the stored resource's own before the database's.
  std::vector<std::string_view> sources(zone_sources);
  sources.insert(sources.end(), texts.begin(), texts.end());
  return with_zone_blocks(render_calendar(merged), sources);
}

std::optional<std::string> patch_vevent_personal_fields(std::string_view stored, const std::optional<std::string>& transp,
                                                        const std::optional<std::string>& color, const Alarms& alarms) {
  std::vector<std::string> lines = line_walk::logical_lines(stored);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.empty()) return std::nullopt;
  // The master: the first closed VEVENT without a RECURRENCE-ID line.
  std::optional<std::size_t> begin, end;
  std::optional<std::size_t> open;
  bool exception = false;
  for (std::size_t i = 0; i < lines.size() && !end; ++i) {
    if (is_block_marker(lines[i], "BEGIN:VEVENT")) {
      open = i;
      exception = false;
      continue;
    }
    if (!open) continue;
    if (is_block_marker(lines[i], "END:VEVENT")) {
      // A RECURRENCE-ID may stand anywhere in a VEVENT, so whether it is the master is settled
      // only at its END line.
      if (!exception) {
        begin = open;
        end = i;
      }
      open.reset();
      continue;
    }
    if (alarm_line_recurrence_id(line_walk::unfolded(lines[i]))) exception = true;
  }
  if (!end) return std::nullopt;
  std::vector<std::string> out(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(*begin) + 1);
  bool in_alarm = false, transp_done = false, color_done = false;
  for (std::size_t i = *begin + 1; i < *end; ++i) {
    const std::string& line = lines[i];
    // The flag must be set before the alarm test below so that the BEGIN line shares the fate of
    // its block. With no alarms given, the block is copied as it stands; with a list, even an
    // empty one, every old block is dropped.
    if (!in_alarm && is_block_marker(line, "BEGIN:VALARM")) in_alarm = true;
    if (in_alarm) {
      if (!alarms) out.push_back(line);
      if (is_block_marker(line, "END:VALARM")) in_alarm = false;
      continue;
    }
    // Names are looked at only outside alarms, so a property inside a VALARM is not mistaken for
    // the event's own.
    const std::string name = name_of(line_walk::unfolded(line));
    if (name == "TRANSP" && transp) {
      out.push_back("TRANSP:" + one_line(*transp));
      transp_done = true;
    } else if (name == "COLOR" && color) {
      out.push_back("COLOR:" + one_line(*color));
      color_done = true;
    } else {
      out.push_back(line);
    }
  }
  // A value that found no line to replace is added at the end of the master, before its
  // END:VEVENT, which is copied further down.
  if (transp && !transp_done) out.push_back("TRANSP:" + one_line(*transp));
  if (color && !color_done) out.push_back("COLOR:" + one_line(*color));
  if (alarms) {
    for (std::int64_t offset : *alarms) {
      out.emplace_back("BEGIN:VALARM");
      out.emplace_back("ACTION:DISPLAY");
      out.emplace_back("DESCRIPTION:Reminder");
      out.push_back("TRIGGER:" + seconds_to_ical_trigger(offset));
      out.emplace_back("END:VALARM");
    }
  }
  out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(*end), lines.end());
  std::string text;
  // Each logical line still holds its own folds, so only the final line end has to be put back; a
  // stored text with bare LF ends comes out with CRLF.
  for (const auto& line : out) {
    text += line;
    text += "\r\n";
  }
  // The stored text's own zones stay; one it lacked (a text written before zones were) is added.
  return with_zone_blocks(std::move(text));
}

std::string property_name_upper(std::string_view line) {
  const std::size_t cut = line.find_first_of(":;");
  return ascii::upper(ascii::trim(line.substr(0, cut)));
}

std::optional<std::string> add_missing_sequence(std::string_view stored) {
  std::string out;
  out.reserve(stored.size() + 16);
  bool in_event = false, seen = false, changed = false;
  int depth = 0;
  std::size_t at = 0;
  while (at < stored.size()) {
    // The line end stays part of the line, so an unchanged line is copied byte for byte.
    std::size_t end = stored.find('\n', at);
    end = end == std::string_view::npos ? stored.size() : end + 1;
    const std::string_view line = stored.substr(at, end - at);
    at = end;
    std::string_view content = line;
    while (!content.empty() && (content.back() == '\r' || content.back() == '\n')) content.remove_suffix(1);
    // Folded continuations are copied before markers are looked for. Trimmed, a continuation
    // reading " END:VEVENT" inside a long description would look like the real end of the event.
    if (!content.empty() && (content.front() == ' ' || content.front() == '\t')) {
      out += line;
      continue;
    }
    const std::string form = ascii::upper(ascii::trim(content));
    if (form == "BEGIN:VEVENT") {
      in_event = true;
      seen = false;
      depth = 0;
    } else if (in_event && depth == 0 && form == "END:VEVENT") {
      if (!seen) {
        // The new line takes the line end of the END:VEVENT line; when that is the last line and
        // has none, CRLF is used.
        const bool bare_lf = line.ends_with('\n') && !line.ends_with("\r\n");
        out += bare_lf ? "SEQUENCE:0\n" : "SEQUENCE:0\r\n";
        changed = true;
      }
      in_event = false;
    } else if (in_event && form.starts_with("BEGIN:")) {
      ++depth;
    } else if (in_event && form.starts_with("END:")) {
      if (depth > 0) --depth;
    } else if (in_event && depth == 0 && property_name_upper(content) == "SEQUENCE") {
      seen = true;
    }
    out += line;
  }
  if (!changed) return std::nullopt;
  return out;
}

std::vector<std::string> normalize_for_backfill_compare(std::string_view text) {
  const std::string unfolded = unfold_lines(text);
  // A stack of open blocks, innermost last. Each holds its BEGIN line first, and element 0
  // collects what stands outside any block.
  std::vector<std::vector<std::string>> blocks(1);
  const auto close = [&](std::optional<std::string> end_line) {
    auto block = std::move(blocks.back());
    blocks.pop_back();
    // Sorting starts after the BEGIN line, and the END line is added afterwards, so both stay in
    // place. The closed block becomes one string in its parent and is sorted there as a unit: two
    // texts that differ only in the order of properties or alarms compare equal.
    std::sort(block.begin() + 1, block.end());
    if (end_line) block.push_back(std::move(*end_line));
    std::string joined;
    for (std::size_t i = 0; i < block.size(); ++i) {
      if (i > 0) joined.push_back('\n');
      joined += block[i];
    }
    blocks.back().push_back(std::move(joined));
  };
  std::size_t at = 0;
  while (at < unfolded.size()) {
    std::size_t end = unfolded.find('\n', at);
    if (end == std::string::npos) end = unfolded.size();
    const std::string line = unfolded.substr(at, end - at);
    at = end + 1;
    if (ascii::trim(line).empty()) continue;
    const std::string name = property_name_upper(line);
    if (name == "BEGIN") {
      blocks.push_back({line});
    } else if (name == "END" && blocks.size() > 1) {
      // An END closes the innermost block whatever kind it names; with no block open it is kept as
      // an ordinary line.
      close(line);
    } else if (name == "DTSTAMP" || name == "SEQUENCE" || name == "LAST-MODIFIED") {
      // These can change when a resource is merely written again, so they do not count as a
      // difference.
      continue;
    } else if (name == "ATTENDEE" || name == "ORGANIZER") {
      blocks.back().push_back(without_schedule_status(line));
    } else {
      blocks.back().push_back(line);
    }
  }
  while (blocks.size() > 1) close(std::nullopt);
  std::sort(blocks[0].begin(), blocks[0].end());
  return blocks[0];
}

std::optional<std::string> split_until_value(bool all_day, calendar::tz::Instant split) {
  using namespace std::chrono;
  // An all-day series is cut by date: the split is read on the computer's clock and brought to a
  // midnight, and UNTIL names the day before. When that midnight is 2024-05-10, the last day left
  // is 2024-05-09.
  if (all_day) {
    const auto zone = calendar::tz::local_zone();
    const auto wall = calendar::tz::to_wall(zone, split);
    const auto day = floor<days>(wall);
    const auto seconds_of_day = duration_cast<seconds>(wall - day).count();
    const auto midnight = calendar::recur_text::all_day_until::nearest_midnight(year_month_day{day}, seconds_of_day);
    const year_month_day before{sys_days{midnight} - days{1}};
    return calendar::recur_text::all_day_until::compact_date(before);
  }
  // UNTIL includes its own moment, so one second is taken off to leave out an occurrence that
  // starts at the split: 2024-05-10T08:00:00Z gives 20240510T075959Z.
  const std::string compact = calendar::recur_text::format::to_rfc5545_compact(format_utc(split - seconds{1}));
  // Exactly 8 digits, T, 6 digits and Z; a year that needs more than four digits fails the length
  // test and gives none.
  const bool shaped = compact.size() == 16 && compact[8] == 'T' && compact[15] == 'Z' &&
                      std::all_of(compact.begin(), compact.begin() + 8, [](char c) { return c >= '0' && c <= '9'; }) &&
                      std::all_of(compact.begin() + 9, compact.begin() + 15, [](char c) { return c >= '0' && c <= '9'; });
  if (!shaped) return std::nullopt;
  return compact;
}

// RRULE:FREQ=DAILY;COUNT=10;INTERVAL=2 with the value 20240509 becomes
// RRULE:FREQ=DAILY;INTERVAL=2;UNTIL=20240509. The prefix comes back only when it was there, and
// the value is used as given.
std::string set_rrule_until(std::string_view rrule, std::string_view until) {
  std::string prefix;
  if (rrule.starts_with("RRULE:")) {
    prefix = "RRULE:";
    rrule.remove_prefix(6);
  }
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= rrule.size()) {
    std::size_t end = rrule.find(';', at);
    if (end == std::string_view::npos) end = rrule.size();
    const std::string_view part = rrule.substr(at, end - at);
    at = end + 1;
    const std::size_t eq = part.find('=');
    if (eq != std::string_view::npos) {
      const std::string name = ascii::upper(ascii::trim(part.substr(0, eq)));
      // COUNT goes as well as the old UNTIL, since a rule may not hold both. Other parts keep
      // their spelling and order, and empty ones between semicolons vanish.
      if (name != "UNTIL" && name != "COUNT") parts.emplace_back(part);
    } else if (!part.empty()) {
      parts.emplace_back(part);
    }
    if (end == rrule.size()) break;
  }
  parts.push_back("UNTIL=" + std::string(until));
  std::string out = prefix;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back(';');
    out += parts[i];
  }
  return out;
}

}  // namespace brimlet::caldav::ical
