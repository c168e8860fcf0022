// The time side of the mapping: Google's date and dateTime values as row texts, and recurrence ids against the
// starts of Google's instances.
#include <fmt/core.h>

#include <chrono>
#include <cstdio>

#include "calendar/recur_text/parse.h"
#include "config/rfc3339.h"
#include "gmail/calendar/map.h"
#include "logging/log.h"

namespace brimlet::gmail::calendar::map {
namespace {

namespace tz = brimlet::calendar::tz;
using namespace std::chrono;

constexpr const char* kMapTimesTarget = "brimlet::gmail::calendar::map";

std::optional<tz::Instant> rfc3339_instant(std::string_view text) {
  auto parsed = config::rfc3339::parse(text);
  if (!parsed) return std::nullopt;
  return floor<seconds>(*parsed);
}

// "%Y-%m-%d" exactly, a real calendar date.
std::optional<year_month_day> plain_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  const int y = std::stoi(std::string(text.substr(0, 4)));
  const unsigned m = static_cast<unsigned>(std::stoi(std::string(text.substr(5, 2))));
  const unsigned d = static_cast<unsigned>(std::stoi(std::string(text.substr(8, 2))));
  const year_month_day date{year{y}, month{m}, day{d}};
  if (!date.ok()) return std::nullopt;
  return date;
}

// "%Y-%m-%dT%H:%M:%S" exactly.
std::optional<tz::Wall> plain_wall(std::string_view text) {
  if (text.size() != 19 || text[10] != 'T' || text[13] != ':' || text[16] != ':') return std::nullopt;
  const auto date = plain_date(text.substr(0, 10));
  if (!date) return std::nullopt;
  for (std::size_t i : {11, 12, 14, 15, 17, 18}) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  const int h = std::stoi(std::string(text.substr(11, 2)));
  const int mi = std::stoi(std::string(text.substr(14, 2)));
  const int s = std::stoi(std::string(text.substr(17, 2)));
  if (h > 23 || mi > 59 || s > 59) return std::nullopt;
  return local_days{*date} + hours{h} + minutes{mi} + seconds{s};
}

std::string ymd_text(year_month_day d) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

template <typename Clock>
std::string time_text(time_point<Clock, seconds> t, std::string_view suffix) {
  const auto day_start = floor<days>(t);
  const hh_mm_ss<seconds> hms{t - day_start};
  return fmt::format("{}T{:02}:{:02}:{:02}{}", ymd_text(year_month_day{day_start}), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), suffix);
}

}  // namespace

std::string utc_text(tz::Instant instant) { return time_text(instant, "Z"); }
std::string wall_text(tz::Wall wall) { return time_text(wall, ""); }

std::optional<tz::Zone> zone_named(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  return brimlet::calendar::recur_text::parse::resolve_tz(*name);
}

std::optional<MappedTime> map_datetime(const models::GDateTime& value) {
  if (value.date) return MappedTime{*value.date, true, std::nullopt};
  if (!value.date_time) return std::nullopt;
  const auto instant = rfc3339_instant(*value.date_time);
  if (!instant) return std::nullopt;
  if (const auto zone = zone_named(value.time_zone)) {
    return MappedTime{wall_text(tz::to_wall(*zone, *instant)), false, value.time_zone};
  }
  return MappedTime{utc_text(*instant), false, std::nullopt};
}

std::optional<tz::Instant> rid_to_instant(std::string_view text, const std::optional<std::string>& zone) {
  if (const auto instant = rfc3339_instant(text)) return instant;
  if (const auto date = plain_date(text)) return tz::Instant{sys_days{*date}};
  const auto wall = plain_wall(text);
  if (!wall) return std::nullopt;
  if (const auto z = zone_named(zone)) return tz::resolve(*z, *wall).earliest();
  return tz::Instant{wall->time_since_epoch()};
}

std::optional<std::string> rid_in_series_frame(std::string_view text, const std::optional<std::string>& zone,
                                               const std::optional<std::string>& series_zone, bool utc_fallback) {
  if (plain_date(text)) return std::nullopt;
  const auto instant = rid_to_instant(text, zone);
  if (!instant) return std::nullopt;
  if (const auto z = zone_named(series_zone)) return wall_text(tz::to_wall(*z, *instant));
  if (utc_fallback) return utc_text(*instant);
  return std::nullopt;
}

bool instance_matches_recurrence_id(const std::optional<models::GDateTime>& original_start,
                                    std::string_view recurrence_id, const std::optional<std::string>& series_zone) {
  if (!original_start) return false;
  const auto mapped = map_datetime(*original_start);
  if (!mapped) return false;
  if (mapped->text == recurrence_id) return true;
  if (series_zone) {
    const auto framed = rid_in_series_frame(mapped->text, mapped->zone, series_zone, false);
    if (framed && *framed == recurrence_id) return true;
  }
  bool by_instant = false;
  if (original_start->date) {
    const auto rid = rid_to_instant(recurrence_id, std::nullopt);
    by_instant = rid && ymd_text(year_month_day{floor<days>(*rid)}) == *original_start->date;
  } else if (original_start->date_time) {
    const auto instance = rfc3339_instant(*original_start->date_time);
    const auto rid = rid_to_instant(recurrence_id, series_zone ? series_zone : original_start->time_zone);
    by_instant = instance && rid && *instance == *rid;
  }
  if (by_instant) {
    logging::debug(kMapTimesTarget, "[GCal] recurrence id {} matched instance (dateTime={}, date={}, zone={}) by instant",
                   recurrence_id, original_start->date_time.value_or(""), original_start->date.value_or(""),
                   original_start->time_zone.value_or(""));
  }
  return by_instant;
}

}  // namespace brimlet::gmail::calendar::map
