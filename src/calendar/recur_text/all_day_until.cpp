/*
 * Rewrites the UNTIL of an all-day event's recurrence rule from a date with a time to a plain
 * date. normalize_all_day_rrule_until leads the way: it extracts the value, has
 * all_day_until_last_date work out the last day, and puts that back with replace_until. The
 * helpers in rule_parts cut the rule into views of the caller's text, so that text must outlive
 * them. A rule that cannot be converted comes back unchanged.
 */
#include "calendar/recur_text/all_day_until.h"

#include <cstdio>

#include "ascii/ascii.h"
#include "calendar/recur_text/parse.h"
#include "calendar/recur_text/rule_parts.h"
#include "calendar/tz/zone.h"

namespace brimlet::calendar::recur_text {
namespace rule_parts {

std::string_view trim(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Empty parts are kept, so joining with ';' restores the rule: "FREQ=DAILY;" gives "FREQ=DAILY"
// and "". The prefix is recognised in upper case only.
Split split(std::string_view rule) {
  Split out;
  if (rule.starts_with("RRULE:")) {
    out.prefix = rule.substr(0, 6);
    rule.remove_prefix(6);
  }
  std::size_t start = 0;
  while (true) {
    const auto end = rule.find(';', start);
    out.parts.push_back(rule.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

bool is_until(std::string_view part) {
  const auto equals = part.find('=');
  if (equals == std::string_view::npos) return false;
  const std::string_view key = trim(part.substr(0, equals));
  return ascii::ieq(key, "UNTIL");
}

// Without a '=' find gives npos, which wraps to 0 when 1 is added, so the whole part is returned.
std::string_view value_of(std::string_view part) { return trim(part.substr(part.find('=') + 1)); }

}  // namespace rule_parts

namespace all_day_until {
namespace {

using namespace std::chrono;

// An empty text gives 0 and overflow is not checked; callers pass pieces of two or four
// characters. Signs are refused.
std::optional<int> digits(std::string_view text) {
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The length check keeps the substr calls in range, and ok() refuses days that do not exist, such
// as 20250230.
std::optional<year_month_day> read_date(std::string_view text) {
  if (text.size() != 8) return std::nullopt;
  auto y = digits(text.substr(0, 4)), m = digits(text.substr(4, 2)), d = digits(text.substr(6, 2));
  if (!y || !m || !d) return std::nullopt;
  const year_month_day date{year{*y}, month{static_cast<unsigned>(*m)}, day{static_cast<unsigned>(*d)}};
  if (!date.ok()) return std::nullopt;
  return date;
}

}  // namespace

// The first UNTIL decides. "UNTIL=" gives an empty string, not none.
std::optional<std::string> extract_until(std::string_view rule) {
  for (auto part : rule_parts::split(rule).parts)
    if (rule_parts::is_until(part)) return std::string(rule_parts::value_of(part));
  return std::nullopt;
}

// 43200 seconds is noon, which already counts forward: 11:59:59 on the 10th stays the 10th,
// 12:00:00 gives the 11th. Going through sys_days carries over month ends.
year_month_day nearest_midnight(year_month_day date, std::int64_t seconds_of_day) {
  if (seconds_of_day < 43200) return date;
  return year_month_day{sys_days{date} + days{1}};
}

std::optional<year_month_day> all_day_until_last_date(std::string_view until, const std::optional<std::string>& zone_id) {
  until = rule_parts::trim(until);
  if (until.empty()) return std::nullopt;
  if (until.find('T') == std::string_view::npos) return read_date(until);
  const bool utc = until.ends_with('Z');
  if (utc) until.remove_suffix(1);
  // The fixed length and the 'T' at 8 make the offsets below valid; a trailing 'Z' is already
  // gone.
  if (until.size() != 15 || until[8] != 'T') return std::nullopt;
  const auto date = read_date(until.substr(0, 8));
  auto h = digits(until.substr(9, 2)), mi = digits(until.substr(11, 2)), s = digits(until.substr(13, 2));
  if (!date || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  const std::int64_t seconds = *h * 3600 + *mi * 60 + *s;
  if (utc) {
    const tz::Instant instant = sys_days{*date} + std::chrono::seconds{seconds};
    // In a known zone the day is simply the wall date there: 20250310T220000Z two hours ahead of
    // UTC is midnight on the 11th, so the 11th. An id that does not resolve falls through to the
    // guesses below.
    if (zone_id) {
      if (auto zone = parse::resolve_tz(*zone_id))
        return year_month_day{floor<days>(tz::to_wall(*zone, instant))};
    }
    const auto local = tz::to_wall(tz::local_zone(), instant);
    const auto local_day = floor<days>(local);
    // Only an exact 23:59:59 in the local zone is taken as a day's end; otherwise the digits as
    // written decide.
    if (local - local_day == hours{23} + minutes{59} + std::chrono::seconds{59}) return year_month_day{local_day};
  }
  if (*s != 59) return nearest_midnight(*date, seconds);
  // Meant as the end of a day: the day before the nearest midnight of the following second.
  const auto next = sys_days{*date} + std::chrono::seconds{seconds + 1};
  // 20250310T235959 gives midnight on the 11th and so the 10th; 20250311T045959 gives 05:00:00,
  // which rounds back to the 11th, and so also the 10th.
  const auto next_day = floor<days>(next);
  const auto rounded = nearest_midnight(year_month_day{next_day}, (next - next_day).count());
  return year_month_day{sys_days{rounded} - days{1}};
}

// The prefix, the order of the parts and the spelling of the key stay as they were; only the text
// after '=' changes.
std::string replace_until(std::string_view rule, std::string_view value) {
  const auto split = rule_parts::split(rule);
  std::string out(split.prefix);
  bool first = true;
  for (auto part : split.parts) {
    if (!first) out.push_back(';');
    first = false;
    if (rule_parts::is_until(part)) {
      out.append(part.substr(0, part.find('=')));
      out.push_back('=');
      out.append(value);
    } else {
      out.append(part);
    }
  }
  return out;
}

std::string compact_date(year_month_day date) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04d%02u%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return buffer;
}

// A result has no 'T', so running this again changes nothing.
std::string normalize_all_day_rrule_until(std::string_view rule, const std::optional<std::string>& zone_id) {
  const auto until = extract_until(rule);
  if (!until || until->find('T') == std::string::npos) return std::string(rule);
  const auto last = all_day_until_last_date(*until, zone_id);
  if (!last) return std::string(rule);
  return replace_until(rule, compact_date(*last));
}

}  // namespace all_day_until
}  // namespace brimlet::calendar::recur_text
