/*
 * Turns zone names, date-times and durations into zones, second counts and UTC texts. Zone lookups
 * share one routine that strips quotes, tries the name as given, then as a Windows name, then the
 * part after a bracketed offset. Wall times pass through one strict reader of a 19-character form
 * that refuses fractions and offsets; only the range parser accepts an offset, by trying RFC 3339
 * first. Durations and wall times are counted in seconds, and minute values and computed ends
 * derive from those counts. No state is kept between calls.
 */
#include "calendar/recur_text/parse.h"

#include <cstdio>

#include "ascii/ascii.h"
#include "calendar/recur_text/windows_zones.h"
#include "config/rfc3339.h"
#include "logging/log.h"

namespace brimlet::calendar::recur_text::parse {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::calendar::recur_text::parse";

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r' || text.front() == '\n'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

bool is_placeholder(std::string_view name) { return name.empty() || ascii::lower(name) == "tzid"; }

// Trims before and after removing quotes, since blanks can stand on either side of them. The
// quotes need not be paired.
std::string_view strip_quotes(std::string_view text) {
  text = trim(text);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return trim(text);
}

// "%Y-%m-%dT%H:%M:%S", exactly.
std::optional<tz::Wall> read_wall(std::string_view text) {
  // The length test comes first; it keeps the fixed positions below in range.
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':')
    return std::nullopt;
  auto number = [&](std::size_t at, std::size_t length) -> std::optional<int> {
    int value = 0;
    for (std::size_t i = at; i < at + length; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  auto y = number(0, 4), mo = number(5, 2), d = number(8, 2), h = number(11, 2), mi = number(14, 2), s = number(17, 2);
  // Second 60 is let through and rolls over in the sum below: 23:59:60 becomes 00:00:00 of the
  // next day.
  if (!y || !mo || !d || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{*y}, std::chrono::month{static_cast<unsigned>(*mo)},
                                         std::chrono::day{static_cast<unsigned>(*d)}};
  // Catches what the digit checks cannot, such as month 13 or February 30.
  if (!date.ok()) return std::nullopt;
  return tz::Wall{std::chrono::local_days{date}.time_since_epoch()} + std::chrono::hours{*h} +
         std::chrono::minutes{*mi} + std::chrono::seconds{*s};
}

std::string format_utc(tz::Instant instant) {
  // Rounding down, not toward zero, keeps the time of day non-negative before 1970: one second
  // before the epoch is 1969-12-31 with 23:59:59.
  const auto day = std::chrono::floor<std::chrono::days>(instant);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{instant - day};
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                static_cast<long>(time.seconds().count()));
  return buffer;
}

}  // namespace

namespace {

// The lookup is passed in, so both public resolvers follow the same name rules and differ only in
// which zones they search.
template <typename Find>
std::optional<tz::Zone> resolve_with(std::string_view name, Find&& find) {
  std::string_view id = strip_quotes(name);
  if (is_placeholder(id)) return std::nullopt;
  if (auto zone = find(id)) return zone;
  // A hit in the Windows table is final: if its IANA name is not found, the bracketed form is not
  // tried.
  if (auto iana = windows_zone_to_iana(id)) return find(*iana);
  // A display name such as "(UTC+09:00) Seoul": the text after the bracketed offset.
  if (auto bracket = id.find(')'); bracket != std::string_view::npos) {
    id = trim(id.substr(bracket + 1));
    if (id.empty()) return std::nullopt;
    if (auto iana = windows_zone_to_iana(id)) return find(*iana);
    return find(id);
  }
  return std::nullopt;
}

}  // namespace

std::optional<tz::Zone> resolve_tz(std::string_view name) {
  return resolve_with(name, [](std::string_view id) { return tz::find(id); });
}

std::optional<tz::Zone> resolve_database_tz(std::string_view name) {
  return resolve_with(name, [](std::string_view id) { return tz::find_in_database(id); });
}

std::optional<std::string> normalize_tz_for_rrule(const std::optional<std::string>& zone_id) {
  if (!zone_id) return std::nullopt;
  auto zone = resolve_tz(*zone_id);
  if (!zone) return std::nullopt;
  return zone->name();
}

// Unlike the compact form in format.cpp, this keeps blanks and a fraction of a second.
std::string format_for_rrule(std::string_view value) {
  std::string out;
  for (char c : value)
    if (c != '-' && c != ':') out.push_back(c);
  return out;
}

std::optional<tz::Instant> parse_range_datetime_to_utc(std::string_view text) {
  if (text.find('T') == std::string_view::npos) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    auto wall = read_wall(std::string(text) + "T00:00:00");
    if (!wall) return std::nullopt;
    return tz::Instant{wall->time_since_epoch()};
  }
  // RFC 3339 goes first because it honours an offset; a fraction is rounded down to the whole
  // second. The wall reader then takes texts without an offset.
  if (auto parsed = config::rfc3339::parse(text)) return std::chrono::floor<std::chrono::seconds>(*parsed);
  if (auto wall = read_wall(text)) return tz::Instant{wall->time_since_epoch()};
  return std::nullopt;
}

std::optional<std::int64_t> parse_datetime_to_seconds(std::string_view text) {
  std::string rest;
  // The Z is dropped, not applied, so a UTC text and the same wall time give the same number.
  for (char c : text)
    if (c != 'Z') rest.push_back(c);
  std::optional<tz::Wall> wall;
  if (rest.find('T') != std::string::npos)
    wall = read_wall(rest);
  else if (rest.size() == 10 && rest[4] == '-' && rest[7] == '-')
    wall = read_wall(rest + "T00:00:00");
  if (!wall) return std::nullopt;
  return wall->time_since_epoch().count();
}

std::optional<std::int64_t> parse_datetime_to_minutes(std::string_view text) {
  const auto seconds = parse_datetime_to_seconds(text);
  if (!seconds) return std::nullopt;
  return *seconds / 60;
}

std::optional<std::int64_t> parse_duration_seconds(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // A leading minus ends here too, so a result is never negative.
  if (text.empty() || text.front() != 'P') return std::nullopt;
  text.remove_prefix(1);
  std::string_view date_part = text, time_part;
  if (auto t = text.find('T'); t != std::string_view::npos) {
    date_part = text.substr(0, t);
    time_part = text.substr(t + 1);
    // A T must be followed by a time: "P1DT" is refused.
    if (time_part.empty()) return std::nullopt;
  }
  if (date_part.empty() && time_part.empty()) return std::nullopt;
  std::int64_t seconds = 0;
  // Adds one part to the shared total; a letter's position in units picks its size. An empty part
  // succeeds and adds nothing, which lets "P1D" and "PT1H" pass.
  auto read = [&](std::string_view part, std::string_view units, const std::int64_t* sizes) {
    std::int64_t number = 0;
    bool digits = false;
    for (char c : part) {
      if (c >= '0' && c <= '9') {
        // Tested before multiplying, because signed overflow is undefined. The unit product and
        // the running total below are guarded likewise.
        if (number > (INT64_MAX - (c - '0')) / 10) return false;
        number = number * 10 + (c - '0');
        digits = true;
        continue;
      }
      const auto at = units.find(c);
      if (at == std::string_view::npos || !digits) return false;
      if (number > INT64_MAX / sizes[at] || seconds > INT64_MAX - number * sizes[at]) return false;
      seconds += number * sizes[at];
      number = 0;
      digits = false;
    }
    // Digits left without a unit fail, as in "PT15".
    return !digits;
  };
  // The order must match the letters passed to read: W then D, and below H, M, S. "P1W2D" gives
  // 604800 + 172800 = 777600.
  static constexpr std::int64_t kDate[] = {604800, 86400};
  static constexpr std::int64_t kTime[] = {3600, 60, 1};
  if (!read(date_part, "WD", kDate) || !read(time_part, "HMS", kTime)) return std::nullopt;
  return seconds;
}

std::optional<std::int64_t> parse_duration_to_minutes(std::string_view text) {
  const auto seconds = parse_duration_seconds(text);
  // Leaves room for the 59 added next, which rounds up: 61 seconds become 120 / 60 = 2 minutes.
  if (!seconds || *seconds > INT64_MAX - 59) return std::nullopt;
  return (*seconds + 59) / 60;
}

std::optional<std::string> compute_end_from_duration(std::string_view start, std::string_view duration) {
  // In seconds: an end computed in whole minutes loses the seconds of a start and of a duration.
  const auto length = parse_duration_seconds(duration);
  const auto begin = parse_datetime_to_seconds(start);
  if (!length || !begin) return std::nullopt;
  constexpr std::int64_t kMaxSeconds = 253402300799;  // 9999-12-31T23:59:59
  // Subtracting from the limit avoids overflow, as the length is never negative. Later ends would
  // need a five-digit year, which the fixed-width form cannot hold.
  if (*begin > kMaxSeconds - *length) return std::nullopt;
  // Wall seconds are treated as an instant only to reuse the formatter; no zone shift happens, and
  // the Z is removed again for a start without one.
  const tz::Instant end{std::chrono::seconds{*begin + *length}};
  if (start.ends_with('Z')) return format_utc(end);
  std::string wall = format_utc(end);
  wall.pop_back();
  // A date start stays a date only for whole days: 2024-01-01 plus P1D gives 2024-01-02, but plus
  // PT36H gives 2024-01-02T12:00:00.
  if (start.find('T') != std::string_view::npos || *length % 86'400 != 0) return wall;
  return wall.substr(0, 10);
}

std::string convert_to_utc(std::string_view text, const std::optional<std::string>& zone_name) {
  if (text.empty()) return std::string();
  if (text.ends_with('Z') || text.find('T') == std::string_view::npos || !zone_name) return std::string(text);
  const auto zone = resolve_tz(*zone_name);
  if (!zone) {
    // A placeholder name is logged at debug level only; an unknown real name is a warning. Both
    // leave the text as it was.
    if (is_placeholder(strip_quotes(*zone_name)))
      logging::debug(kTarget, "sentinel timezone '{}' — floating time 으로 처리", *zone_name);
    else
      logging::warn(kTarget, "알 수 없는 타임존 '{}', UTC 변환 불가", *zone_name);
    return std::string(text);
  }
  const auto wall = read_wall(text);
  if (!wall) {
    logging::warn(kTarget, "datetime 파싱 실패 '{}', UTC 변환 불가", text);
    return std::string(text);
  }
  if (auto instant = tz::resolve(*zone, *wall).earliest()) return format_utc(*instant);
  logging::warn(kTarget, "DST gap: '{}' in tz '{}'", text, *zone_name);
  // With clocks jumping from 02:00 to 03:00, 02:30 is read as 03:30. If the shifted time has no
  // instant either, the text comes back unchanged.
  if (auto instant = tz::resolve(*zone, *wall + std::chrono::hours{1}).earliest()) return format_utc(*instant);
  return std::string(text);
}

}  // namespace brimlet::calendar::recur_text::parse
