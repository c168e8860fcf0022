/*
 * Turns the ids that different clients write for one occurrence into a single name per series, so
 * that they can be compared as strings. series_frame reads from DTSTART how the series names its
 * occurrences, read_occurrence_id splits an id into date, time and UTC mark, and
 * occurrence_in_frame combines the two, going through an instant only when the id's clock differs
 * from the series' clock. same_occurrence then compares two such names. No state is kept between
 * calls, and both ids of a comparison must use the same frame.
 */
#include "caldav/ical/occurrence_key.h"

#include "ascii/ascii.h"
#include "caldav/ical/event_times.h"
#include "calendar/recur_text/parse.h"

namespace brimlet::caldav::ical {
namespace {

namespace tz = calendar::tz;
using namespace std::chrono;

bool read_digits(std::string_view text, std::size_t at, std::size_t count, unsigned& out) {
  if (at + count > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return true;
}

// No name means the computer's own zone, so a floating series resolves there; a name that cannot
// be resolved gives none.
std::optional<tz::Zone> zone_named(const std::optional<std::string>& name) {
  if (!name) return tz::local_zone();
  return calendar::recur_text::parse::resolve_tz(*name);
}

bool same_zone_name(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return !a && !b;
  return ascii::trim(*a) == ascii::trim(*b);
}

tz::Wall wall_of(const OccurrenceId& id) { return tz::Wall{id.date.time_since_epoch() + id.time.value_or(seconds{0})}; }

// The id as the store writes it, its digits unchanged.
std::string as_written(const OccurrenceId& id) {
  if (!id.time) return format_date(year_month_day{id.date});
  return format_wall(wall_of(id)) + (id.utc ? "Z" : "");
}

}  // namespace

SeriesFrame series_frame(std::string_view dtstart, const std::optional<std::string>& zone, bool all_day) {
  SeriesFrame frame;
  frame.all_day = all_day;
  const std::string_view start = ascii::trim(dtstart);
  frame.utc = !all_day && (start.ends_with('Z') || start.ends_with('z'));
  if (!all_day && !frame.utc && zone && !ascii::trim(*zone).empty()) frame.zone = std::string(ascii::trim(*zone));
  return frame;
}

std::optional<OccurrenceId> read_occurrence_id(std::string_view text) {
  std::string compact;
  for (char c : ascii::trim(text))
    if (c != '-' && c != ':') compact.push_back(c);
  OccurrenceId out;
  // The Z goes before the fraction is read: in "100000.250Z" it would otherwise count as a
  // non-digit after the dot and the id would be refused.
  if (!compact.empty() && compact.back() == 'Z') {
    out.utc = true;
    compact.pop_back();
  }
  if (const auto dot = compact.find('.'); dot != std::string::npos) {
    for (std::size_t i = dot + 1; i < compact.size(); ++i)
      if (compact[i] < '0' || compact[i] > '9') return std::nullopt;
    if (dot + 1 == compact.size()) return std::nullopt;
    compact.resize(dot);
  }
  unsigned y = 0, m = 0, d = 0;
  if (!read_digits(compact, 0, 4, y) || !read_digits(compact, 4, 2, m) || !read_digits(compact, 6, 2, d))
    return std::nullopt;
  const year_month_day date{year{static_cast<int>(y)}, month{m}, day{d}};
  if (!date.ok()) return std::nullopt;
  out.date = sys_days{date};
  if (compact.size() == 8) {
    if (out.utc) return std::nullopt;
    return out;
  }
  unsigned h = 0, mi = 0, s = 0;
  // A date-time is exactly 15 characters here: 8 for the date, the T and 6 for the time. A leap
  // second written as 60 is refused.
  if (compact.size() != 15 || compact[8] != 'T' || !read_digits(compact, 9, 2, h) || !read_digits(compact, 11, 2, mi) ||
      !read_digits(compact, 13, 2, s) || h > 23 || mi > 59 || s > 59)
    return std::nullopt;
  out.time = hours{h} + minutes{mi} + seconds{s};
  return out;
}

std::optional<std::string> occurrence_in_frame(std::string_view value, const std::optional<std::string>& tzid,
                                               const SeriesFrame& frame) {
  const auto id = read_occurrence_id(value);
  if (!id) return std::nullopt;
  if (!id->time) return as_written(*id);
  // The date is taken from the digits without a zone change: 20240501T233000Z names 2024-05-01
  // whatever the computer's zone is.
  if (frame.all_day) return format_date(year_month_day{id->date});
  const bool zoned = !id->utc && tzid && !ascii::trim(*tzid).empty();
  // A floating value, or one in the series' own zone, is already the series' name for the occurrence.
  if (!id->utc && (!zoned || (!frame.utc && same_zone_name(tzid, frame.zone))))
    return format_wall(wall_of(*id)) + (frame.utc ? "Z" : "");
  if (id->utc && frame.utc) return as_written(*id);
  tz::Instant instant{};
  if (id->utc) {
    instant = tz::Instant{wall_of(*id).time_since_epoch()};
  } else {
    const auto own = zone_named(tzid);
    if (!own) return as_written(*id);
    const auto resolved = tz::resolve(*own, wall_of(*id)).earliest();
    if (!resolved) return as_written(*id);
    instant = *resolved;
  }
  if (frame.utc) return format_utc(instant);
  const auto series_zone = zone_named(frame.zone);
  if (!series_zone) return as_written(*id);
  // For example, 20240701T120000Z in a Europe/Berlin series becomes 2024-07-01T14:00:00.
  return format_wall(tz::to_wall(*series_zone, instant));
}

bool same_occurrence(std::string_view a, const std::optional<std::string>& a_tzid, std::string_view b,
                     const std::optional<std::string>& b_tzid, const SeriesFrame& frame) {
  // An unreadable first id ends the test here, so two unreadable ids do not count as the same
  // occurrence.
  const auto first = occurrence_in_frame(a, a_tzid, frame);
  return first && first == occurrence_in_frame(b, b_tzid, frame);
}

}  // namespace brimlet::caldav::ical
