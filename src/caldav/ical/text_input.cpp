/*
 * Reduces loosely written date texts to a compact form and reads calendar values from fixed
 * positions in it. The readers strip separators first, cut out the digits and leave impossible
 * dates to the calendar type, so unreadable text ends as an empty optional. Other functions go the
 * opposite way, from an instant to compact UTC text, or find the instant at which a date begins in
 * a zone. No state is shared, so calls need no order.
 */
#include "caldav/ical/text_input.h"

#include <cstdio>

namespace brimlet::caldav::ical {
namespace {

std::string strip_chars(std::string_view text, std::string_view drop) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (drop.find(c) == std::string_view::npos) out.push_back(c);
  return out;
}

// Accepts plain digits only, so a sign or a blank gives no value. The callers cut two to four
// characters; a much longer run would overflow the int.
std::optional<int> digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::optional<std::chrono::year_month_day> read_compact_date(std::string_view text) {
  if (text.size() != 8) return std::nullopt;
  auto y = digits(text.substr(0, 4)), m = digits(text.substr(4, 2)), d = digits(text.substr(6, 2));
  if (!y || !m || !d) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{*y}, std::chrono::month{static_cast<unsigned>(*m)},
                                         std::chrono::day{static_cast<unsigned>(*d)}};
  // Catches dates whose parts are numbers but which do not exist: 20230229 gets this far and is
  // refused here.
  if (!date.ok()) return std::nullopt;
  return date;
}

}  // namespace

std::string unfold_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool line_start = false;
  for (char c : text) {
    // Dropped before the fold test, so that CRLF followed by a blank folds just like a bare line
    // feed followed by one.
    if (c == '\r') continue;
    if (line_start && (c == ' ' || c == '\t')) {
      out.pop_back();  // the line feed that this blank continues
      // A fold owns a single blank: after a line feed and two blanks, the second blank stays as
      // text.
      line_start = false;
      continue;
    }
    out.push_back(c);
    line_start = c == '\n';
  }
  return out;
}

std::optional<DateTimeInput> parse_datetime_input(std::string_view text) {
  std::string compact = strip_chars(text, "-: ");
  bool utc = false;
  if (!compact.empty() && compact.back() == 'Z') {
    utc = true;
    compact.pop_back();
  }
  // Has to follow the removal of the Z: in 20240102T030405.5Z the cut would otherwise take the Z
  // away with the fraction and lose the UTC mark.
  if (auto dot = compact.find('.'); dot != std::string::npos) compact.resize(dot);
  if (compact.size() != 15 || compact[8] != 'T') return std::nullopt;
  const auto date = read_compact_date(std::string_view(compact).substr(0, 8));
  auto h = digits(std::string_view(compact).substr(9, 2)), mi = digits(std::string_view(compact).substr(11, 2)),
       s = digits(std::string_view(compact).substr(13, 2));
  // Second 60 is let through for leap seconds, and the sum below carries it over: 23:59:60 becomes
  // 00:00:00 of the next day.
  if (!date || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  const auto wall = calendar::tz::Wall{std::chrono::local_days{*date}.time_since_epoch()} + std::chrono::hours{*h} +
                    std::chrono::minutes{*mi} + std::chrono::seconds{*s};
  return DateTimeInput{wall, utc};
}

std::optional<std::chrono::year_month_day> parse_date_input(std::string_view text) {
  const std::string compact = strip_chars(text, "-");
  if (compact.size() < 8) return std::nullopt;
  return read_compact_date(std::string_view(compact).substr(0, 8));
}

std::string normalize_datetime(std::string_view text) {
  const std::string s = strip_chars(text, "-: ");
  // The cuts below reach up to the fifteenth character. A fraction after it is left out while a
  // final Z is kept: 20240102T030405.5Z becomes 2024-01-02T03:04:05Z.
  if (s.find('T') != std::string::npos && s.size() >= 15) {
    std::string out = s.substr(0, 4) + "-" + s.substr(4, 2) + "-" + s.substr(6, 2) + "T" + s.substr(9, 2) + ":" +
                      s.substr(11, 2) + ":" + s.substr(13, 2);
    if (s.back() == 'Z') out.push_back('Z');
    return out;
  }
  if (s.find('T') == std::string::npos && s.size() == 8) return s.substr(0, 4) + "-" + s.substr(4, 2) + "-" + s.substr(6, 2);
  return s;
}

calendar::tz::Instant date_local_midnight_utc(std::chrono::year_month_day date) {
  return date_local_midnight_utc(date, calendar::tz::local_zone());
}

calendar::tz::Instant date_local_midnight_utc(std::chrono::year_month_day date, const calendar::tz::Zone& zone) {
  using namespace std::chrono;
  const calendar::tz::Wall midnight{local_days{date}.time_since_epoch()};
  if (auto instant = calendar::tz::resolve(zone, midnight).earliest()) return *instant;
  // Midnight was skipped: the first instant whose local date is this date lies between midnight read with the
  // later offset and midnight read with the earlier one.
  const calendar::tz::Instant as_utc{midnight.time_since_epoch()};
  // The offsets are sampled a day to either side of the gap. With -3 h before and -2 h after, the
  // search runs from 02:00Z to 03:00Z.
  const auto earlier_offset = zone.offset_at(as_utc - days{1});
  const auto later_offset = zone.offset_at(as_utc + days{1});
  calendar::tz::Instant low = as_utc - later_offset;
  calendar::tz::Instant high = as_utc - earlier_offset;
  if (low >= high) return high;
  const sys_days target{date};
  // Throughout the halving, low stays before the date and high stays on it, so once they are a
  // second apart high is the answer.
  while (high - low > seconds{1}) {
    const calendar::tz::Instant mid = low + (high - low) / 2;
    const auto local = mid + zone.offset_at(mid);
    if (floor<days>(local) < target)
      low = mid;
    else
      high = mid;
  }
  return high;
}

std::string format_compact_utc(calendar::tz::Instant instant) {
  using namespace std::chrono;
  // Rounding down keeps the time of day non-negative for instants before 1970 too.
  const auto day = floor<days>(instant);
  const year_month_day date{day};
  const hh_mm_ss time{instant - day};
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d%02u%02uT%02ld%02ld%02ldZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                static_cast<long>(time.seconds().count()));
  return buffer;
}

}  // namespace brimlet::caldav::ical
