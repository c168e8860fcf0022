#include "caldav/ical/vtodo_writer.h"


#include "ascii/ascii.h"
#include <algorithm>
#include <array>

#include "caldav/ical/component.h"
#include "caldav/ical/text_input.h"
#include "caldav/ical/vevent_writer.h"
#include "caldav/ical/writer.h"
#include "caldav/ical/zone_blocks.h"
#include "calendar/recur_text/format.h"
#include "config/rfc3339.h"
#include "logging/log.h"

namespace brimlet::caldav::ical {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::caldav::ical";

constexpr std::array<std::string_view, 16> kManaged = {
    "UID",    "DTSTAMP", "SUMMARY", "DESCRIPTION", "LOCATION", "DUE",    "DTSTART",       "DURATION",
    "RRULE",  "RDATE",   "EXDATE",  "PRIORITY",    "STATUS",   "COMPLETED", "LAST-MODIFIED", "PERCENT-COMPLETE"};

struct Carried {
  std::vector<std::string> lines;
  std::optional<std::string> percent;
  std::optional<std::string> due, start;  // the stored DUE and DTSTART lines, as written
};

// The foreign lines of the stored master VTODO; nothing when it never ends.
Carried carried_lines(std::string_view stored) {
  const std::string unfolded = unfold_lines(stored);
  Carried found, current;
  bool open = false;
  int depth = 0;
  std::size_t at = 0;
  while (at < unfolded.size()) {
    std::size_t end = unfolded.find('\n', at);
    if (end == std::string::npos) end = unfolded.size();
    const std::string_view line = ascii::rtrim(std::string_view(unfolded).substr(at, end - at));
    at = end + 1;
    if (!open) {
      if (ascii::ieq(line, "BEGIN:VTODO")) {
        open = true;
        depth = 0;
        current = {};
      }
      continue;
    }
    const std::string upper = ascii::upper(line);
    if (upper.starts_with("BEGIN:")) {
      ++depth;
      continue;
    }
    if (upper.starts_with("END:")) {
      if (depth == 0) return current;
      --depth;
      continue;
    }
    if (depth > 0) continue;
    const std::size_t cut = upper.find_first_of(":;");
    const std::string name = upper.substr(0, cut);
    if (name == "PERCENT-COMPLETE") {
      if (const std::size_t colon = line.find(':'); colon != std::string_view::npos)
        current.percent = std::string(ascii::trim(line.substr(colon + 1)));
      continue;
    }
    if (name == "RECURRENCE-ID") {
      open = false;  // an override: the master is looked for further on
      continue;
    }
    if (name == "DUE" && !current.due) current.due = std::string(line);
    if (name == "DTSTART" && !current.start) current.start = std::string(line);
    if (name.empty() || std::find(kManaged.begin(), kManaged.end(), name) != kManaged.end()) continue;
    current.lines.emplace_back(line);
  }
  return found;
}

void insert_before_last_end(std::string& text, const std::string& insert) {
  const std::size_t at = text.rfind("END:VTODO");
  if (at != std::string::npos) text.insert(at, insert);
}

// A todo time in the form other clients read as the same moment: an instant in UTC (a compact text with its
// offset cut off would be read as wall time wherever the reader is), a date as a DATE, a wall time as written.
void set_todo_time(Component& vtodo, std::string name, std::string_view text) {
  const std::string_view value = ascii::trim(text);
  if (auto instant = config::rfc3339::parse(value)) {
    vtodo.set(std::move(name), format_compact_utc(std::chrono::floor<std::chrono::seconds>(*instant)));
    return;
  }
  if (value.size() == 10 && value.find('T') == std::string_view::npos) {
    std::map<std::string, std::string, std::less<>> params;
    params.emplace("VALUE", "DATE");
    vtodo.set(std::move(name), calendar::recur_text::format::to_rfc5545_compact(value), std::move(params));
    return;
  }
  vtodo.set(std::move(name), calendar::recur_text::format::to_rfc5545_compact(value));
}

}  // namespace

std::string to_ical_vtodo(const TodoFields& t) {
  Carried carried;
  if (t.stored_ical) carried = carried_lines(*t.stored_ical);
  // A date the edit leaves as it was keeps its stored line: a value the row cannot hold (a due past the year 9999)
  // or a form of another client's (a zone, a date-time with a VALUE) would otherwise be lost or rewritten.
  const bool stored_due = t.keep_stored_due && carried.due;
  const bool stored_start = t.keep_stored_start && carried.start;
  Component vtodo;
  vtodo.kind = "VTODO";
  if (ascii::ieq(t.status, "COMPLETED") && t.completed_at) {
    if (auto done = config::rfc3339::parse(ascii::trim(*t.completed_at)))
      vtodo.set("COMPLETED", format_compact_utc(std::chrono::floor<std::chrono::seconds>(*done)));
    else
      logging::warn(kTarget, "[to_ical_vtodo] completed 시각 해석 실패 — COMPLETED 생략 uid={} value={} err={}", t.uid,
                    *t.completed_at, "not RFC 3339");
  }
  if (t.description) vtodo.set("DESCRIPTION", *t.description);
  vtodo.set("DTSTAMP", utc_stamp_now());
  if (!stored_start) {
    if (t.start)
      set_todo_time(vtodo, "DTSTART", *t.start);
    else if (t.rrule && t.due)
      set_todo_time(vtodo, "DTSTART", *t.due);
    else if (t.rrule && !stored_due)
      logging::warn(kTarget, "[to_ical_vtodo] RRULE 이 있는데 DTSTART/DUE 가 모두 없다 — 반복 앵커 부재 uid={}", t.uid);
  }
  if (t.due && !stored_due) set_todo_time(vtodo, "DUE", *t.due);
  if (t.exdate) vtodo.set("EXDATE", *t.exdate);
  if (t.location) vtodo.set("LOCATION", *t.location);
  vtodo.set("PRIORITY", std::to_string(std::clamp<std::int64_t>(t.priority, 0, 10)));
  if (t.rrule) vtodo.set("RRULE", *t.rrule);
  vtodo.set("STATUS", ascii::upper(t.status));
  vtodo.set("SUMMARY", t.summary);
  vtodo.set("UID", t.uid);
  std::string text = build_calendar_with(std::move(vtodo));

  if (t.stored_ical) {
    if (stored_due) carried.lines.insert(carried.lines.begin(), *carried.due);
    if (stored_start) carried.lines.insert(carried.lines.begin(), *carried.start);
    if (carried.percent) {
      if (ascii::ieq(t.status, "COMPLETED"))
        carried.lines.emplace_back("PERCENT-COMPLETE:100");
      else if (*carried.percent != "100")
        carried.lines.push_back("PERCENT-COMPLETE:" + *carried.percent);
    }
    if (!carried.lines.empty()) {
      std::string joined;
      for (const auto& line : carried.lines) append_folded_line(joined, line);
      insert_before_last_end(text, joined);
    }
  }
  if (t.valarm_blocks && !t.valarm_blocks->empty()) {
    std::string joined;
    for (const auto& block : *t.valarm_blocks) {
      joined += block;
      if (!block.ends_with("\r\n")) joined += "\r\n";
    }
    insert_before_last_end(text, joined);
  }
  if (t.stored_ical) return with_zone_blocks(std::move(text), {*t.stored_ical});
  return with_zone_blocks(std::move(text));
}

}  // namespace brimlet::caldav::ical
