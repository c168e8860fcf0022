#include "calendar/dtstart_align.h"
#include "calendar/frame_normalize.h"

#include <cstdio>

#include "calendar/recur_text/parse.h"
#include "calendar/recur_text/rrule_input.h"
#include "calendar/recurrence/expander.h"
#include "logging/log.h"

namespace brimlet::calendar {
namespace {

using namespace std::chrono;
constexpr std::string_view kTarget = "brimlet_desktop_lib::calendar::dtstart_align";

std::string_view trim(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<tz::Wall> read_compact(std::string_view text) {
  if (text.size() != 15 || text[8] != 'T') return std::nullopt;
  const std::string separated = std::string(text.substr(0, 4)) + "-" + std::string(text.substr(4, 2)) + "-" +
                                std::string(text.substr(6, 2)) + "T" + std::string(text.substr(9, 2)) + ":" +
                                std::string(text.substr(11, 2)) + ":" + std::string(text.substr(13, 2));
  return dtstart_align::parse_naive(separated);
}

std::string compact(tz::Wall wall) {
  std::string out;
  for (char c : dtstart_align::format_naive(wall, false))
    if (c != '-' && c != ':') out.push_back(c);
  return out;
}

std::string date_text(year_month_day date) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return buffer;
}

}  // namespace

namespace frame_normalize {

std::optional<std::string> shift_iso(std::string_view utc_text, const tz::Zone& zone) {
  if (!utc_text.ends_with('Z')) return std::nullopt;
  const auto naive = dtstart_align::parse_naive(utc_text);
  if (!naive) return std::nullopt;
  return dtstart_align::format_naive(tz::to_wall(zone, tz::Instant{naive->time_since_epoch()}), false);
}

std::optional<Frame> to_event_timezone_frame(std::string_view dtstart, const std::optional<std::string>& dtend,
                                             const std::optional<std::string>& exdate, bool all_day,
                                             const std::optional<std::string>& zone_name) {
  if (all_day || dtstart.empty() || !dtstart.ends_with('Z') || !zone_name) return std::nullopt;
  const auto zone = recur_text::parse::resolve_tz(*zone_name);
  if (!zone || zone->name() == "UTC") return std::nullopt;
  auto start = shift_iso(dtstart, *zone);
  if (!start) return std::nullopt;
  Frame out{*start, dtend ? shift_iso(*dtend, *zone) : std::nullopt, std::nullopt};
  if (exdate) {
    std::string joined;
    bool replaced = false;
    std::size_t begin = 0;
    bool first = true;
    while (true) {
      const auto end = exdate->find(',', begin);
      std::string item = exdate->substr(begin, end == std::string::npos ? std::string::npos : end - begin);
      const std::string_view trimmed = trim(item);
      if (trimmed.ends_with('Z')) {
        if (auto wall = read_compact(trimmed.substr(0, trimmed.size() - 1))) {
          item = compact(tz::to_wall(*zone, tz::Instant{wall->time_since_epoch()}));
          replaced = true;
        }
      }
      if (!first) joined.push_back(',');
      first = false;
      joined += item;
      if (end == std::string::npos) break;
      begin = end + 1;
    }
    if (replaced) out.exdate = joined;
  }
  return out;
}

}  // namespace frame_normalize

namespace dtstart_align {

std::optional<tz::Wall> parse_naive(std::string_view text) {
  if (text.ends_with('Z')) text.remove_suffix(1);
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':')
    return std::nullopt;
  const auto date = parse_date_part(text);
  if (!date) return std::nullopt;
  int h = 0, mi = 0, s = 0;
  for (auto [at, out] : {std::pair{11, &h}, std::pair{14, &mi}, std::pair{17, &s}}) {
    const char a = text[at], b = text[at + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return std::nullopt;
    *out = (a - '0') * 10 + (b - '0');
  }
  if (h > 23 || mi > 59 || s > 60) return std::nullopt;
  return tz::Wall{local_days{*date}.time_since_epoch()} + hours{h} + minutes{mi} + seconds{s};
}

std::string format_naive(tz::Wall value, bool utc) {
  const auto day = floor<days>(value);
  const hh_mm_ss time{value - day};
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%sT%02ld:%02ld:%02ld%s", date_text(year_month_day{day}).c_str(),
                static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                static_cast<long>(time.seconds().count()), utc ? "Z" : "");
  return buffer;
}

std::optional<year_month_day> parse_date_part(std::string_view text) {
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int parts[3] = {0, 0, 0};
  const std::pair<int, int> spans[3] = {{0, 4}, {5, 2}, {8, 2}};
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < spans[i].second; ++k) {
      const char c = text[spans[i].first + k];
      if (c < '0' || c > '9') return std::nullopt;
      parts[i] = parts[i] * 10 + (c - '0');
    }
  const year_month_day date{year{parts[0]}, month{static_cast<unsigned>(parts[1])}, day{static_cast<unsigned>(parts[2])}};
  if (!date.ok()) return std::nullopt;
  return date;
}

std::optional<std::string> CalcFrame::render(std::string_view text, int shift) const {
  if (!zone) {
    const auto date = parse_date_part(text);
    if (!date) return std::nullopt;
    const year_month_day moved{sys_days{*date} + days{shift}};
    if (!moved.ok() || moved.year() < year{1} || moved.year() > year{9999}) return std::nullopt;
    return date_text(moved) + std::string(text.substr(10));
  }
  const auto naive = parse_naive(text);
  if (!naive) return std::nullopt;
  const auto wall = tz::to_wall(*zone, tz::Instant{naive->time_since_epoch()}) + days{shift};
  const auto instant = tz::resolve(*zone, wall).earliest();
  if (!instant) return std::nullopt;
  return format_naive(tz::Wall{instant->time_since_epoch()}, true);
}

std::optional<Aligned> align_dtstart_to_first_occurrence(std::string_view dtstart, const std::optional<std::string>& dtend,
                                                         bool all_day, const std::optional<std::string>& zone_name,
                                                         const std::optional<std::string>& rrule, std::string_view context) {
  if (!rrule || trim(*rrule).empty()) return std::nullopt;
  CalcFrame frame;
  std::string start_text(dtstart);
  std::optional<std::string> zone_used = zone_name;
  if (!all_day && !dtstart.empty() && dtstart.ends_with('Z') && zone_name) {
    const auto zone = recur_text::parse::resolve_tz(*zone_name);
    const auto naive = parse_naive(dtstart);
    if (zone && naive) {
      frame.zone = zone;
      start_text = format_naive(tz::to_wall(*zone, tz::Instant{naive->time_since_epoch()}), false);
      zone_used = zone->name();
    }
  }
  const auto normalized = recur_text::parse::normalize_tz_for_rrule(zone_used);
  const std::string rule = recur_text::rrule_input::sanitize_rrule(
      recur_text::rrule_input::rrule_for_expansion(*rrule, all_day, zone_used), start_text, all_day, zone_used, context);
  const std::string input =
      recur_text::rrule_input::build_dtstart_line(start_text, all_day, normalized) + "\nRRULE:" + rule;
  auto set = recurrence::parse_set(input);
  if (!set) {
    logging::debug(kTarget, "[dtstart_align] RRULE 파싱 실패 — 보정 생략 {} err={} input={}", context, set.error(), input);
    return std::nullopt;
  }
  const tz::Instant from = tz::Instant{set->start_wall.time_since_epoch()} - days{2};
  const auto first = recurrence::between(*set, from, tz::Instant{sys_days{year{9999} / 12 / 31}}, 1);
  if (first.items.empty()) return std::nullopt;
  const auto start_date = parse_date_part(start_text);
  const year_month_day occurrence_date{floor<days>(first.items.front().wall)};
  if (!start_date || *start_date == occurrence_date) return std::nullopt;
  const int shift = static_cast<int>((sys_days{occurrence_date} - sys_days{*start_date}).count());
  auto new_start = frame.render(dtstart, shift);
  if (!new_start) return std::nullopt;
  Aligned out{*new_start, std::nullopt};
  if (dtend) {
    auto new_end = frame.render(*dtend, shift);
    if (!new_end) return std::nullopt;
    out.dtend = *new_end;
  }
  logging::info(kTarget, "[dtstart_align] DTSTART 를 RRULE 첫 발생으로 보정 — {} dtstart {} → {} ({}일) rrule={}", context,
                dtstart, out.dtstart, shift, *rrule);
  return out;
}

}  // namespace dtstart_align

namespace recurrence {
std::string format_ical_utc(std::chrono::sys_seconds instant) {
  return dtstart_align::format_naive(tz::Wall{instant.time_since_epoch()}, true);
}
}  // namespace recurrence

}  // namespace brimlet::calendar
