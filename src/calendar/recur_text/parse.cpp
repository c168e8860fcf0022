#include "calendar/recur_text/parse.h"

#include <cstdio>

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

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_placeholder(std::string_view name) { return name.empty() || ascii_lower(name) == "tzid"; }

std::string_view strip_quotes(std::string_view text) {
  text = trim(text);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return trim(text);
}

// "%Y-%m-%dT%H:%M:%S", exactly.
std::optional<tz::Wall> read_wall(std::string_view text) {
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
  if (!y || !mo || !d || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{*y}, std::chrono::month{static_cast<unsigned>(*mo)},
                                         std::chrono::day{static_cast<unsigned>(*d)}};
  if (!date.ok()) return std::nullopt;
  return tz::Wall{std::chrono::local_days{date}.time_since_epoch()} + std::chrono::hours{*h} +
         std::chrono::minutes{*mi} + std::chrono::seconds{*s};
}

std::string format_utc(tz::Instant instant) {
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

std::optional<tz::Zone> resolve_tz(std::string_view name) {
  const std::string_view id = strip_quotes(name);
  if (is_placeholder(id)) return std::nullopt;
  if (auto zone = tz::find(id)) return zone;
  const std::string lower = ascii_lower(id);
  if (lower == "utc" || lower == "gmt") return tz::Zone::utc();
  return std::nullopt;
}

std::string convert_to_utc(std::string_view text, const std::optional<std::string>& zone_name) {
  if (text.ends_with('Z') || text.find('T') == std::string_view::npos || !zone_name) return std::string(text);
  const auto zone = resolve_tz(*zone_name);
  if (!zone) {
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
  if (auto instant = tz::resolve(*zone, *wall + std::chrono::hours{1}).earliest()) return format_utc(*instant);
  return std::string(text);
}

}  // namespace brimlet::calendar::recur_text::parse
