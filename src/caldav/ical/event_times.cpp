#include "caldav/ical/event_times.h"


#include "ascii/ascii.h"
#include <cstdio>

#include "caldav/ical/text_input.h"
#include "calendar/recur_text/parse.h"

namespace brimlet::caldav::ical {
namespace {

bool times_all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

int times_number(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

std::optional<std::chrono::year_month_day> times_compact_date(std::string_view s) {
  if (s.size() != 8 || !times_all_digits(s)) return std::nullopt;
  const std::chrono::year_month_day d{std::chrono::year{times_number(s.substr(0, 4))},
                                      std::chrono::month{static_cast<unsigned>(times_number(s.substr(4, 2)))},
                                      std::chrono::day{static_cast<unsigned>(times_number(s.substr(6, 2)))}};
  if (!d.ok()) return std::nullopt;
  return d;
}

// "%Y%m%dT%H%M%S" exactly.
std::optional<calendar::tz::Wall> times_compact_wall(std::string_view s) {
  if (s.size() != 15 || s[8] != 'T' || !times_all_digits(s.substr(9))) return std::nullopt;
  auto date = times_compact_date(s.substr(0, 8));
  if (!date) return std::nullopt;
  const int h = times_number(s.substr(9, 2)), m = times_number(s.substr(11, 2)), sec = times_number(s.substr(13, 2));
  if (h > 23 || m > 59 || sec > 60) return std::nullopt;
  return calendar::tz::Wall{std::chrono::local_days{*date}.time_since_epoch()} + std::chrono::hours{h} +
         std::chrono::minutes{m} + std::chrono::seconds{sec};
}

// "%Y-%m-%dT%H:%M:%S" exactly, whole seconds.
std::optional<calendar::tz::Wall> times_separated_wall(std::string_view s) {
  if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  std::string compact;
  compact.append(s.substr(0, 4)).append(s.substr(5, 2)).append(s.substr(8, 2)).push_back('T');
  compact.append(s.substr(11, 2)).append(s.substr(14, 2)).append(s.substr(17, 2));
  return times_compact_wall(compact);
}

}  // namespace

std::optional<DatePerhapsTime> read_date_perhaps_time(const Property& property) {
  const std::string_view value = ascii::trim(property.value);
  const std::string* value_type = property.param("VALUE");
  DatePerhapsTime out;
  if ((value_type && *value_type == "DATE") || value.size() == 8) {
    auto date = times_compact_date(value);
    if (!date) return std::nullopt;
    out.kind = DatePerhapsTime::Kind::date;
    out.date = *date;
    return out;
  }
  const bool utc = value.ends_with('Z') || value.ends_with('z');
  auto wall = times_compact_wall(utc ? value.substr(0, value.size() - 1) : value);
  if (!wall) return std::nullopt;
  out.wall = *wall;
  const std::string* tzid = property.param("TZID");
  if (utc) {
    out.kind = DatePerhapsTime::Kind::utc;
  } else if (tzid && !tzid->empty()) {
    out.kind = DatePerhapsTime::Kind::zoned;
    out.tzid = *tzid;
  } else {
    out.kind = DatePerhapsTime::Kind::floating;
  }
  return out;
}

std::string format_date(std::chrono::year_month_day date) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()));
  return buf;
}

std::string format_wall(calendar::tz::Wall wall) {
  const auto day = std::chrono::floor<std::chrono::days>(wall);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{wall - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

std::string format_utc(calendar::tz::Instant instant) {
  return format_wall(calendar::tz::Wall{instant.time_since_epoch()}) + "Z";
}

std::string date_perhaps_time_to_string(const DatePerhapsTime& value) {
  switch (value.kind) {
    case DatePerhapsTime::Kind::date: return format_date(value.date);
    case DatePerhapsTime::Kind::utc: return format_wall(value.wall) + "Z";
    default: return format_wall(value.wall);
  }
}

std::optional<calendar::tz::Instant> resolve_local_instant(calendar::tz::Wall wall, const calendar::tz::Zone& zone) {
  return calendar::tz::resolve(zone, wall).earliest();
}

std::optional<std::int64_t> ical_datetime_to_epoch_ms(std::string_view text, const std::optional<std::string>& zone,
                                                      bool all_day) {
  if (all_day) {
    const std::string_view s = ascii::trim(text);
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
    std::string compact;
    compact.append(s.substr(0, 4)).append(s.substr(5, 2)).append(s.substr(8, 2));
    auto date = times_compact_date(compact);
    if (!date) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::sys_days{*date}.time_since_epoch())
        .count();
  }
  const std::string utc = calendar::recur_text::parse::convert_to_utc(text, zone);
  std::string_view s = ascii::trim(utc);
  if (s.ends_with('Z')) s.remove_suffix(1);
  auto wall = times_separated_wall(s);
  if (!wall) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(wall->time_since_epoch()).count();
}

std::optional<std::chrono::year_month_day> all_day_exclusive_end(std::string_view start, std::string_view end) {
  auto s = parse_date_input(start);
  auto e = parse_date_input(end);
  if (!s || !e) return std::nullopt;
  if (std::chrono::sys_days{*e} > std::chrono::sys_days{*s}) return std::nullopt;
  return std::chrono::year_month_day{std::chrono::sys_days{*s} + std::chrono::days{1}};
}

}  // namespace brimlet::caldav::ical
