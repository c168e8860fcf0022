#include "mime_parser/mail/message_date.h"

#include <cstdio>
#include <vector>

#include "mime_parser/mail/text_util.h"

namespace brimlet::mime_parser::mail {

namespace {

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned k[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : k[m - 1];
}

// carry_time: a time past its range ("24:00:00", "10:60") is carried into the next minute, hour or day, as readers
// show it, instead of losing the whole date; the calendar date itself must exist.
std::optional<FixedDateTime> make(std::int64_t y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s,
                                  std::int32_t offset, bool carry_time = false) {
  if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo)) return std::nullopt;
  if (!carry_time && (h > 23 || mi > 59 || s > 60)) return std::nullopt;
  if (s == 60) s = 59;  // a leap second is kept as the last second of the minute
  FixedDateTime t;
  t.unix_seconds = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - offset;
  t.offset_seconds = offset;
  return t;
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_ascii_ws(s[i])) ++i;
    std::size_t st = i;
    while (i < s.size() && !is_ascii_ws(s[i])) ++i;
    if (i > st) out.push_back(s.substr(st, i - st));
  }
  return out;
}

bool digits(std::string_view s, std::size_t min, std::size_t max, unsigned& v) {
  if (s.size() < min || s.size() > max) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word_char(char c) { return is_letter(c) || is_digit(c) || c == '_'; }

// (:\d{2})\.\d+|([+-]\d{4}) [A-Za-z]{1,5}\b  ->  $1$2
std::string strip_fraction_and_zone_name(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == ':' && i + 4 < s.size() + 1 && i + 3 < s.size() && is_digit(s[i + 1]) && is_digit(s[i + 2]) &&
        s[i + 3] == '.' && i + 4 < s.size() && is_digit(s[i + 4])) {
      out.append(s.substr(i, 3));
      std::size_t j = i + 4;
      while (j < s.size() && is_digit(s[j])) ++j;
      i = j;
      continue;
    }
    if ((s[i] == '+' || s[i] == '-') && i + 6 < s.size() && is_digit(s[i + 1]) && is_digit(s[i + 2]) &&
        is_digit(s[i + 3]) && is_digit(s[i + 4]) && s[i + 5] == ' ' && is_letter(s[i + 6])) {
      std::size_t j = i + 6;
      while (j < s.size() && is_letter(s[j])) ++j;
      std::size_t run = j - (i + 6);
      if (run <= 5 && (j >= s.size() || !is_word_char(s[j]))) {
        out.append(s.substr(i, 5));
        i = j;
        continue;
      }
    }
    out.push_back(s[i]);
    ++i;
  }
  return out;
}

std::string remove_comments(std::string_view s) {
  std::string out;
  int depth = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (depth == 0) {
      if (c == '(') {
        depth = 1;
      } else {
        out.push_back(c);
      }
      continue;
    }
    if (c == '\\') {
      ++i;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth == 0) out.push_back(' ');
    }
  }
  return out;
}

}  // namespace

std::string FixedDateTime::to_rfc3339() const {
  std::int64_t local = unix_seconds + offset_seconds;
  std::int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  std::int64_t secs = local - days * 86400;
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  int off = offset_seconds;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld%c%02d:%02d", static_cast<long long>(y), m, d,
                static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
                static_cast<long long>(secs % 60), sign, off / 3600, off / 60 % 60);
  return buf;
}

std::optional<FixedDateTime> parse_rfc2822(std::string_view text) {
  auto w = words(text);
  std::size_t i = 0;
  std::optional<int> weekday;
  static constexpr std::string_view kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
  if (i < w.size() && !w[i].empty() && is_letter(w[i][0])) {
    std::string_view dn = w[i];
    bool comma = dn.back() == ',';
    if (comma) dn.remove_suffix(1);
    for (int k = 0; k < 7; ++k)
      if (ascii_ieq(dn, kDays[k])) weekday = k;
    if (!weekday) return std::nullopt;
    ++i;
    if (!comma) {
      if (i < w.size() && w[i] == ",") {
        ++i;
      } else if (i < w.size() && w[i].size() > 1 && w[i][0] == ',') {
        w[i].remove_prefix(1);
      } else {
        return std::nullopt;
      }
    }
  }
  if (w.size() - i < 5) return std::nullopt;
  unsigned day, year, hour, minute, second = 0;
  if (!digits(w[i], 1, 2, day)) return std::nullopt;
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  unsigned month = 0;
  for (unsigned k = 0; k < 12; ++k)
    if (ascii_ieq(w[i + 1], kMonths[k])) month = k + 1;
  if (month == 0) return std::nullopt;
  if (!digits(w[i + 2], 2, 4, year)) return std::nullopt;
  if (w[i + 2].size() == 2) {
    year += year < 50 ? 2000 : 1900;
  } else if (w[i + 2].size() == 3) {
    year += 1900;
  }
  std::string_view t = w[i + 3];
  std::size_t c1 = t.find(':');
  if (c1 == std::string_view::npos || !digits(t.substr(0, c1), 2, 2, hour)) return std::nullopt;
  std::string_view rest = t.substr(c1 + 1);
  std::size_t c2 = rest.find(':');
  if (c2 == std::string_view::npos) {
    if (!digits(rest, 2, 2, minute)) return std::nullopt;
  } else if (!digits(rest.substr(0, c2), 2, 2, minute) || !digits(rest.substr(c2 + 1), 2, 2, second)) {
    return std::nullopt;
  }
  std::string_view zone = w[i + 4];
  std::int32_t offset = 0;
  if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
    unsigned hh, mm;
    if (!digits(zone.substr(1, 2), 2, 2, hh) || !digits(zone.substr(3, 2), 2, 2, mm) || mm > 59) return std::nullopt;
    offset = static_cast<std::int32_t>(hh * 3600 + mm * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    static const std::pair<std::string_view, int> kZones[] = {
        {"ut", 0}, {"gmt", 0}, {"utc", 0}, {"z", 0}, {"est", -5}, {"edt", -4},
        {"cst", -6}, {"cdt", -5}, {"mst", -7}, {"mdt", -6}, {"pst", -8}, {"pdt", -7},
    };
    bool found = false;
    for (const auto& [name, h] : kZones) {
      if (ascii_ieq(zone, name)) {
        offset = h * 3600;
        found = true;
      }
    }
    if (!found && !(zone.size() == 1 && is_letter(zone[0]))) return std::nullopt;
  }
  if (i + 5 != w.size()) return std::nullopt;
  auto r = make(year, month, day, hour, minute, second, offset, /*carry_time=*/true);
  if (r && weekday) {
    std::int64_t days = days_from_civil(year, month, day);
    int wd = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    if (wd != *weekday) return std::nullopt;
  }
  return r;
}

std::optional<FixedDateTime> parse_rfc3339(std::string_view s) {
  unsigned y, mo, d, h, mi, se;
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' ||
      s[16] != ':') {
    return std::nullopt;
  }
  if (!digits(s.substr(0, 4), 4, 4, y) || !digits(s.substr(5, 2), 2, 2, mo) || !digits(s.substr(8, 2), 2, 2, d) ||
      !digits(s.substr(11, 2), 2, 2, h) || !digits(s.substr(14, 2), 2, 2, mi) || !digits(s.substr(17, 2), 2, 2, se)) {
    return std::nullopt;
  }
  std::string_view z = s.substr(19);
  if (!z.empty() && z[0] == '.') {
    std::size_t k = 1;
    while (k < z.size() && is_digit(z[k])) ++k;
    z.remove_prefix(k);
  }
  std::int32_t offset = 0;
  if (z == "Z" || z == "z") {
    offset = 0;
  } else if (z.size() == 6 && (z[0] == '+' || z[0] == '-') && z[3] == ':') {
    unsigned hh, mm;
    if (!digits(z.substr(1, 2), 2, 2, hh) || !digits(z.substr(4, 2), 2, 2, mm) || hh > 23 || mm > 59) {
      return std::nullopt;
    }
    offset = static_cast<std::int32_t>(hh * 3600 + mm * 60) * (z[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  return make(y, mo, d, h, mi, se, offset);
}

std::optional<DateTime> time_carried(const DateTime& d) {
  if (d.is_valid()) return d;
  if (d.year < 1900 || d.year > 3000 || d.month < 1 || d.month > 12 || d.day < 1 ||
      d.day > days_in_month(d.year, d.month) || d.zone_hours > 23 || d.zone_minutes > 59)
    return std::nullopt;
  const std::int64_t seconds = days_from_civil(d.year, d.month, d.day) * 86400 + std::int64_t{d.hour} * 3600 +
                               std::int64_t{d.minute} * 60 + (d.second == 60 ? 59 : d.second);
  std::int64_t y;
  unsigned m, day;
  civil_from_days(seconds / 86400, y, m, day);
  if (y > 3000) return std::nullopt;
  DateTime out = d;
  out.year = static_cast<std::uint16_t>(y);
  out.month = static_cast<std::uint8_t>(m);
  out.day = static_cast<std::uint8_t>(day);
  const std::int64_t in_day = seconds % 86400;
  out.hour = static_cast<std::uint8_t>(in_day / 3600);
  out.minute = static_cast<std::uint8_t>(in_day / 60 % 60);
  out.second = static_cast<std::uint8_t>(in_day % 60);
  return out;
}

std::optional<FixedDateTime> pick_date(const DateTime* parsed, std::optional<std::string_view> raw_date) {
  if (raw_date) {
    std::string cleaned = remove_comments(*raw_date);
    std::string joined;
    for (auto w : words(cleaned)) {
      if (!joined.empty()) joined.push_back(' ');
      joined.append(w);
    }
    if (auto r = parse_rfc2822(strip_fraction_and_zone_name(joined))) return r;
  }
  if (parsed)
    if (auto carried = time_carried(*parsed)) return parse_rfc3339(carried->to_rfc3339());
  return std::nullopt;
}

std::optional<std::string> resolve_display_date(std::optional<std::string_view> first,
                                                std::optional<std::string_view> second) {
  if (first && !trim_unicode_ws(*first).empty()) return std::string(*first);
  if (second && !trim_unicode_ws(*second).empty()) return std::string(*second);
  return std::nullopt;
}

}  // namespace brimlet::mime_parser::mail
