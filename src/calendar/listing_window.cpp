#include "calendar/listing_window.h"

#include <fmt/core.h>

#include "config/rfc3339.h"

namespace brimlet::calendar::listing_window {
namespace {

using namespace std::chrono;

bool digits(std::string_view text, std::size_t at, std::size_t count, unsigned& out) {
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

// "YYYY-MM-DD" at the start of the text.
std::optional<sys_days> date_at_start(std::string_view text) {
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  unsigned y = 0, m = 0, d = 0;
  if (!digits(text, 0, 4, y) || !digits(text, 5, 2, m) || !digits(text, 8, 2, d)) return std::nullopt;
  const year_month_day date{year{static_cast<int>(y)}, month{m}, day{d}};
  if (!date.ok()) return std::nullopt;
  return sys_days{date};
}

// "HH:MM:SS" at `at` as the time of day.
std::optional<seconds> time_at(std::string_view text, std::size_t at) {
  if (text.size() < at + 8 || text[at + 2] != ':' || text[at + 5] != ':') return std::nullopt;
  unsigned h = 0, m = 0, s = 0;
  if (!digits(text, at, 2, h) || !digits(text, at + 3, 2, m) || !digits(text, at + 6, 2, s)) return std::nullopt;
  if (h > 23 || m > 59 || s > 60) return std::nullopt;
  return hours{h} + minutes{m} + seconds{s};
}

// A wall time of the viewer; one a clock change skips counts from the hour after, as the expansion takes it.
std::optional<Instant> in_viewer_zone(tz::Wall wall, const tz::Zone& viewer) {
  if (viewer.is_utc()) return Instant{wall.time_since_epoch()};
  if (auto instant = tz::resolve(viewer, wall).earliest()) return Instant{*instant};
  if (auto instant = tz::resolve(viewer, wall + hours{1}).earliest()) return Instant{*instant};
  return std::nullopt;
}

std::string date_text(sys_days day) {
  const year_month_day date{day};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

// The store's own UTC form, for instants of whole seconds in the years a text can name; empty otherwise.
std::string utc_z_text(Instant instant) {
  const auto whole = floor<seconds>(instant);
  if (whole != instant) return {};
  const auto day = floor<days>(whole);
  const year_month_day date{day};
  if (date.year() < year{0} || date.year() > year{9999}) return {};
  const hh_mm_ss time{whole - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

bool utc_z_form(std::string_view text) {
  return text.size() == 20 && text[19] == 'Z' && text[10] == 'T' && text[4] == '-' && text[7] == '-' &&
         text[13] == ':' && text[16] == ':';
}

bool text_listed(std::string_view begin, std::string_view end, const Window& w) {
  return listed_as_text(begin, end, w.start_text, w.end_text);
}

}  // namespace

std::optional<Instant> stored_instant(std::string_view text, const tz::Zone& viewer) {
  const auto date = date_at_start(text);
  if (!date) return std::nullopt;
  if (text.size() == 10) return in_viewer_zone(tz::Wall{date->time_since_epoch()}, viewer);
  if (text.size() < 19 || (text[10] != 'T' && text[10] != 't' && text[10] != ' ')) return std::nullopt;
  // What the store writes itself, read without the general reader: a listing reads two of these a row.
  if (text.size() == 20 && text[19] == 'Z') {
    const auto time = time_at(text, 11);
    if (!time) return std::nullopt;
    return Instant{*date + *time};
  }
  if (text.size() == 19) {
    const auto time = time_at(text, 11);
    if (!time) return std::nullopt;
    return in_viewer_zone(tz::Wall{date->time_since_epoch() + *time}, viewer);
  }
  if (auto parsed = config::rfc3339::parse(text)) return *parsed;
  return std::nullopt;
}

std::optional<Window> window_of(std::string_view start, std::string_view end, const tz::Zone& viewer) {
  const auto a = stored_instant(start, viewer);
  const auto b = stored_instant(end, viewer);
  if (!a || !b) return std::nullopt;
  // A stored text is a UTC time, or the wall time (or day) of a zone at most 14 hours ahead of UTC or 12 behind:
  // its text then sorts before the end 14 hours on, and (as a date or later) after the day before the start's day
  // 14 hours back. Outside the years a text can name, no bound narrows anything down.
  const auto first = floor<days>(*a - hours{14}) - days{1};
  const auto last = ceil<seconds>(*b) + hours{14};
  const auto in_text_years = [](sys_days day) {
    const auto y = year_month_day{day}.year();
    return y >= year{0} && y <= year{9999};
  };
  Window w{*a, *b, "", "", std::string(start), std::string(end), utc_z_text(*a), utc_z_text(*b)};
  w.starts_after = in_text_years(first) ? date_text(first) : std::string();
  w.ends_before = in_text_years(floor<days>(last)) ? utc_z_text(Instant{last}) : std::string("~");
  return w;
}

bool listed_as_text(std::string_view begin, std::string_view end, std::string_view start_text,
                    std::string_view end_text) {
  return begin < end_text && (end > start_text || (begin == end && end >= start_text));
}

bool listed(std::string_view begin, std::string_view end, const Window& w, const tz::Zone& viewer) {
  // Nearly every row: two UTC times of the store's form, which sort as their instants.
  if (!w.start_z.empty() && !w.end_z.empty() && utc_z_form(begin) && utc_z_form(end))
    return begin < w.end_z && (end > w.start_z || (begin == end && end >= w.start_z));
  const auto b = stored_instant(begin, viewer);
  const auto e = stored_instant(end, viewer);
  if (!b || !e) return text_listed(begin, end, w);
  return *b < w.end && (*e > w.start || (*b == *e && *e >= w.start));
}

}  // namespace brimlet::calendar::listing_window
