/*
 * Turns time texts into UTC instants and back. Parsing goes through parse_parts, which keeps
 * nanoseconds; parse narrows its result to microseconds, and parse_bounded and compare build on
 * that. Formatting runs the other way: an instant is split into whole seconds and a non-negative
 * remainder, which format_utc_parts writes out.
 */
#include "config/rfc3339.h"

#include <fmt/core.h>

#include <cctype>

namespace brimlet::config::rfc3339 {
namespace {

// Accepts exactly count decimal digits, so signs and blanks fail. On failure out may hold a
// partial number and must not be used.
bool digits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
  if (pos + count > text.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<Parts> parse_parts(std::string_view t) {
  int year, month, day, hour, minute, second;
  // The length test comes before the fixed positions up to t[18] are indexed; digits checks its
  // own range.
  if (!digits(t, 0, 4, year) || t.size() < 19 || t[4] != '-' || !digits(t, 5, 2, month) || t[7] != '-' ||
      !digits(t, 8, 2, day))
    return std::nullopt;
  if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return std::nullopt;
  if (!digits(t, 11, 2, hour) || t[13] != ':' || !digits(t, 14, 2, minute) || t[16] != ':' || !digits(t, 17, 2, second))
    return std::nullopt;
  // Second 60 is let through for leap seconds and carries over in the sum below: 23:59:60 becomes
  // 00:00:00 of the next day.
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    std::int64_t scale = 100'000'000;
    while (pos < t.size() && std::isdigit(static_cast<unsigned char>(t[pos]))) {
      // ".25" adds 2 * 100,000,000 and 5 * 10,000,000, giving 250,000,000 ns. After nine digits
      // scale is 0, so further digits are consumed but add nothing.
      if (scale > 0) nanos += (t[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  // An offset is required: a local time without one names no instant.
  if (pos >= t.size()) return std::nullopt;
  int offset_minutes = 0;
  if (t[pos] == 'Z' || t[pos] == 'z') {
    ++pos;
  } else if (t[pos] == '+' || t[pos] == '-') {
    int oh, om;
    if (!digits(t, pos + 1, 2, oh) || pos + 3 >= t.size() || t[pos + 3] != ':' || !digits(t, pos + 4, 2, om))
      return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offset_minutes = (oh * 60 + om) * (t[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != t.size()) return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  // Catches days the month does not have, such as 30 February.
  if (!ymd.ok()) return std::nullopt;
  // The offset is how far local time is ahead of UTC, so it is subtracted: 09:00:00+09:00 is
  // 00:00:00 UTC.
  const sys_seconds whole = sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second} - minutes{offset_minutes};
  return Parts{whole, nanos};
}

std::optional<Instant> parse(std::string_view text) {
  auto parts = parse_parts(text);
  if (!parts) return std::nullopt;
  return Instant{parts->seconds} + std::chrono::microseconds{parts->nanos / 1000};
}

std::optional<Instant> parse_bounded(std::string_view text) {
  auto instant = parse(text);
  if (!instant || *instant < kEarliest || *instant > kLatest) return std::nullopt;
  return instant;
}

std::string format_utc(Instant instant, bool z, int fraction_digits) {
  // floor, not a truncating cast, keeps the remainder non-negative before 1970: -0.25 s becomes
  // second -1 plus 750,000 microseconds.
  const auto whole = std::chrono::floor<std::chrono::seconds>(instant);
  return format_utc_parts(whole, (instant - whole).count() * 1000, z, fraction_digits);
}

std::string format_utc_parts(std::chrono::sys_seconds whole, std::int64_t ns, bool z, int fraction_digits) {
  using namespace std::chrono;
  auto day = floor<days>(whole);
  year_month_day ymd{day};
  auto in_day = whole - day;
  auto h = duration_cast<hours>(in_day);
  auto m = duration_cast<minutes>(in_day - h);
  auto s = duration_cast<seconds>(in_day - h - m);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), h.count(),
                                m.count(), s.count());
  // Digits are cut, not rounded, so 999,999,999 ns gives .999 and never spills into the next
  // second. Other digit counts write no fraction.
  if (fraction_digits == 3) out += fmt::format(".{:03}", ns / 1'000'000);
  else if (fraction_digits == 6) out += fmt::format(".{:06}", ns / 1'000);
  else if (fraction_digits == 9) out += fmt::format(".{:09}", ns);
  out += z ? "Z" : "+00:00";
  return out;
}

std::string now_utc(bool z, int fraction_digits) {
  return format_utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()), z,
                    fraction_digits);
}

int compare(std::string_view a, std::string_view b) {
  auto pa = parse(a);
  auto pb = parse(b);
  // Texts that differ only past the sixth fractional digit compare equal, since parse has dropped
  // the rest.
  if (pa && pb) return *pa < *pb ? -1 : (*pb < *pa ? 1 : 0);
  if (pa) return -1;
  if (pb) return 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

}  // namespace brimlet::config::rfc3339
