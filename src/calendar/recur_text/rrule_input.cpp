#include "calendar/recur_text/rrule_input.h"

#include <cstdio>

#include "calendar/recur_text/all_day_until.h"
#include "calendar/recur_text/date_lists.h"
#include "calendar/recur_text/format.h"
#include "calendar/recur_text/parse.h"
#include "calendar/recur_text/rule_parts.h"
#include "logging/log.h"

namespace brimlet::calendar::recur_text::rrule_input {
namespace {

using namespace std::chrono;

constexpr std::string_view kTarget = "brimlet_desktop_lib::calendar::recur_text::rrule_input";
// Before this, an UNTIL that also lies before the start is a damaged value, not a series that ended.
constexpr sys_seconds kEpochThreshold = sys_days{1971y / 1 / 1};

std::optional<int> digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::optional<sys_seconds> date_time(std::string_view date, int h, int mi, int s) {
  auto y = digits(date.substr(0, 4)), m = digits(date.substr(4, 2)), d = digits(date.substr(6, 2));
  if (date.size() != 8 || !y || !m || !d) return std::nullopt;
  const year_month_day ymd{year{*y}, month{static_cast<unsigned>(*m)}, day{static_cast<unsigned>(*d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  return sys_days{ymd} + hours{h} + minutes{mi} + seconds{s};
}

std::optional<sys_seconds> read_until(std::string_view until) {
  if (until.find('T') == std::string_view::npos) {
    if (until.size() != 8) return std::nullopt;
    return date_time(until, 0, 0, 0);
  }
  if (until.ends_with('Z')) until.remove_suffix(1);
  if (until.size() != 15 || until[8] != 'T') return std::nullopt;
  auto h = digits(until.substr(9, 2)), mi = digits(until.substr(11, 2)), s = digits(until.substr(13, 2));
  if (!h || !mi || !s) return std::nullopt;
  return date_time(until.substr(0, 8), *h, *mi, *s);
}

std::optional<sys_seconds> read_start(std::string start) {
  std::string_view text = rule_parts::trim(start);
  if (text.find('T') != std::string_view::npos) {
    if (text.ends_with('Z')) text.remove_suffix(1);
    if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':')
      return std::nullopt;
    auto h = digits(text.substr(11, 2)), mi = digits(text.substr(14, 2)), s = digits(text.substr(17, 2));
    if (!h || !mi || !s) return std::nullopt;
    return date_time(std::string(text.substr(0, 4)) + std::string(text.substr(5, 2)) + std::string(text.substr(8, 2)),
                     *h, *mi, *s);
  }
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  return date_time(std::string(text.substr(0, 4)) + std::string(text.substr(5, 2)) + std::string(text.substr(8, 2)), 0,
                   0, 0);
}

std::string utc_text(sys_seconds instant) {
  const auto day = floor<days>(instant);
  const year_month_day date{day};
  const hh_mm_ss time{instant - day};
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u %02ld:%02ld:%02ld UTC", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                static_cast<long>(time.seconds().count()));
  return buffer;
}

// Calls `each` with every item of a list separated by ",", trimmed (an empty one too).
template <typename Each>
void for_each_item(std::string_view list, Each&& each) {
  while (true) {
    const auto end = list.find(',');
    each(rule_parts::trim(list.substr(0, end)));
    if (end == std::string_view::npos) return;
    list.remove_prefix(end + 1);
  }
}

// Appends an item to a list being written, "," between items.
void append_item(std::string& list, std::string_view item) {
  if (!list.empty()) list.push_back(',');
  list.append(item);
}

// A compact date-time "%Y%m%dT%H%M%S" (with or without "Z") moved by some seconds, in the same form; none when it
// cannot be read.
std::optional<std::string> compact_plus(std::string_view compact, std::int64_t seconds_later) {
  const bool utc = compact.ends_with('Z');
  if (utc) compact.remove_suffix(1);
  if (compact.size() != 15 || compact[8] != 'T') return std::nullopt;
  auto h = digits(compact.substr(9, 2)), mi = digits(compact.substr(11, 2)), s = digits(compact.substr(13, 2));
  if (!h || !mi || !s) return std::nullopt;
  const auto at = date_time(compact.substr(0, 8), *h, *mi, *s);
  if (!at) return std::nullopt;
  const auto later = *at + seconds{seconds_later};
  const auto day = floor<days>(later);
  const year_month_day date{day};
  const hh_mm_ss time{later - day};
  if (date.year() < year{0} || date.year() > year{9999}) return std::nullopt;
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d%02u%02uT%02ld%02ld%02ld%s", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                static_cast<long>(time.seconds().count()), utc ? "Z" : "");
  return buffer;
}

// A period's end in the form of its start's compact text: an explicit end in the same frame, or the start moved by
// the period's duration; none when it cannot be read.
std::optional<std::string> period_end(std::string_view compact_start, std::string_view end) {
  end = rule_parts::trim(end);
  if (end.starts_with('P') || end.starts_with("+P")) {
    const auto length = parse::parse_duration_seconds(end);
    if (!length) return std::nullopt;
    return compact_plus(compact_start, *length);
  }
  std::string compact = parse::format_for_rrule(end);
  if (compact_start.ends_with('Z') && !compact.ends_with('Z')) compact.push_back('Z');
  return compact_plus(compact, 0);
}

// `floating`: the series' start has neither zone nor "Z", so its dates without either are wall times as well.
// An RDATE period (VALUE=PERIOD) keeps its end, as "start/end" in the start's form: the occurrence ends there.
std::string date_list_line(std::string_view name, std::string_view list, bool all_day,
                           const std::optional<std::string>& zone, bool floating) {
  // Written item by item: a list of 100,000 dates held as separate texts took several times its own size.
  std::string dates, zoned, instants;
  for_each_item(list, [&](std::string_view item) {
    const auto slash = item.find('/');
    const std::string_view start = rule_parts::trim(item.substr(0, slash));
    if (all_day) {
      std::string dashless;
      for (char c : start)
        if (c != '-') dashless.push_back(c);
      append_item(dates, format::date_head8(dashless));
      return;
    }
    std::string compact = parse::format_for_rrule(start);
    if (!zone && !compact.ends_with('Z') && !floating) compact.push_back('Z');
    const bool instant = !zone || compact.ends_with('Z');
    if (slash != std::string_view::npos && name == "RDATE") {
      if (const auto end = period_end(compact, item.substr(slash + 1))) compact += "/" + *end;
    }
    append_item(instant ? instants : zoned, compact);
  });
  if (all_day) return std::string(name) + ";VALUE=DATE:" + dates;
  // A "Z" item names an instant and carries no zone; it cannot share a TZID line with wall times.
  std::string out;
  if (!zoned.empty()) out = std::string(name) + ";TZID=" + *zone + ":" + zoned;
  if (!instants.empty()) {
    if (!out.empty()) out.push_back('\n');
    out += std::string(name) + ":" + instants;
  }
  return out;
}

// The RDATE lines of the stored lists: each list in its own frame (the event's, a zone of its own, or floating).
std::string rdate_lines(const models::Event& e, const std::optional<std::string>& zone, bool floating) {
  std::string out;
  for (const auto& list : date_lists::read_stored(*e.rdate)) {
    if (rule_parts::trim(list.values).empty()) continue;
    std::string line;
    switch (list.frame) {
      case date_lists::DateList::Frame::event:
        line = date_list_line("RDATE", list.values, e.all_day, zone, floating);
        break;
      case date_lists::DateList::Frame::zone: {
        // A zone the database does not know leaves the values floating, as it leaves a start.
        const auto own = parse::normalize_tz_for_rrule(std::string(list.tzid));
        line = date_list_line("RDATE", list.values, e.all_day, own, !own);
        break;
      }
      case date_lists::DateList::Frame::floating:
        line = date_list_line("RDATE", list.values, e.all_day, std::nullopt, true);
        break;
    }
    out += "\n" + line;
  }
  return out;
}

// A stored rule that already carries its property name keeps one "RRULE:" in the expander's line.
std::string_view rule_value(std::string_view rule) {
  while (rule.starts_with("RRULE:")) rule.remove_prefix(6);
  return rule;
}

}  // namespace

std::string build_dtstart_line(std::string_view dtstart, bool all_day, const std::optional<std::string>& zone_name) {
  if (all_day) {
    std::string dashless;
    for (char c : dtstart)
      if (c != '-') dashless.push_back(c);
    return "DTSTART;VALUE=DATE:" + dashless.substr(0, 8);
  }
  if (zone_name) return "DTSTART;TZID=" + *zone_name + ":" + parse::format_for_rrule(dtstart);
  // A start with neither zone nor "Z" is floating: the viewer's wall time, which the expander reads in the local
  // zone, as it reads all-day dates.
  return "DTSTART:" + parse::format_for_rrule(dtstart);
}

std::string rrule_for_expansion(std::string_view rule, bool all_day, const std::optional<std::string>& zone_id) {
  if (!all_day) return std::string(rule);
  const auto until = all_day_until::extract_until(rule);
  if (!until) return std::string(rule);
  const auto last = all_day_until::all_day_until_last_date(*until, zone_id);
  if (!last) return std::string(rule);
  return all_day_until::replace_until(rule, all_day_until::compact_date(*last) + "T235959");
}

UntilVerdict judge_until(std::string_view rule, std::string_view dtstart, bool all_day,
                         const std::optional<std::string>& zone_id) {
  const auto until_text = all_day_until::extract_until(rule);
  if (!until_text) return Plausible{};
  const auto until = read_until(*until_text);
  if (!until) return Plausible{};
  const auto start = read_start(all_day ? std::string(dtstart) : parse::convert_to_utc(dtstart, zone_id));
  if (!start) return Plausible{};
  if (*until >= *start) return Plausible{};
  if (*until < kEpochThreshold) return Corrupt{*until_text, *until, *start};
  return BeforeStart{};
}

std::string sanitize_rrule(std::string_view rule, std::string_view dtstart, bool all_day,
                           const std::optional<std::string>& zone_id, std::string_view context) {
  const auto verdict = judge_until(rule, dtstart, all_day, zone_id);
  const auto* corrupt = std::get_if<Corrupt>(&verdict);
  if (corrupt == nullptr) return std::string(rule);
  logging::warn(kTarget,
                "손상된 RRULE UNTIL 발견(epoch 부근) — UNTIL='{}' (UTC={}) < DTSTART='{}' (UTC={}). UNTIL 제거 후 무한 "
                "시리즈로 확장한다. {} rrule={}",
                corrupt->until_text, utc_text(corrupt->until), dtstart, utc_text(corrupt->start), context, rule);
  const auto split = rule_parts::split(rule);
  std::string out;
  for (auto part : split.parts) {
    if (part.empty() || rule_parts::is_until(part)) continue;
    if (!out.empty()) out.push_back(';');
    out.append(part);
  }
  return std::string(split.prefix) + out;
}

std::string build(const models::Event& e) {
  const auto zone = parse::normalize_tz_for_rrule(e.event_timezone);
  std::string out = build_dtstart_line(e.dtstart, e.all_day, zone);
  const bool floating = !e.all_day && !zone && !rule_parts::trim(e.dtstart).ends_with('Z');
  if (e.rrule) {
    const std::string value(rule_value(*e.rrule));
    const std::string expanded = rrule_for_expansion(value, e.all_day, e.event_timezone);
    const std::string context = "uid=" + e.uid + " id=" + e.id;
    out += "\nRRULE:" + sanitize_rrule(expanded, e.dtstart, e.all_day, e.event_timezone, context);
  }
  if (e.exdate && !e.exdate->empty()) out += "\n" + date_list_line("EXDATE", *e.exdate, e.all_day, zone, floating);
  if (e.rdate && !e.rdate->empty()) out += rdate_lines(e, zone, floating);
  return out;
}

bool recurs(const models::Event& e) {
  return e.rrule || (e.rdate && e.rdate->find_first_of("0123456789") != std::string::npos);
}

std::string recurs_sql(std::string_view table) {
  const std::string t(table);
  return "(" + t + ".rrule IS NOT NULL OR COALESCE(" + t + ".rdate GLOB '*[0-9]*', 0))";
}

bool is_empty_series(const models::Event& e) {
  if (!e.rrule) return false;
  if (e.rdate && !rule_parts::trim(*e.rdate).empty()) return false;
  const auto verdict =
      judge_until(rrule_for_expansion(*e.rrule, e.all_day, e.event_timezone), e.dtstart, e.all_day, e.event_timezone);
  return std::holds_alternative<BeforeStart>(verdict);
}

}  // namespace brimlet::calendar::recur_text::rrule_input
