/*
 * Turns clock times and parsed RFC 3339 texts into one sortable UTC text, and supplies error
 * texts, random ids and bind lists. Both kinds of time are split into whole seconds and
 * nanoseconds and meet in stored_form.
 */
#include "mail/storage/common.h"

#include <uuid/uuid.h>

#include <chrono>

#include "config/rfc3339.h"
#include "db/sqlite.h"

namespace brimlet::mail::storage {

std::unexpected<std::string> fail(const db::DbError& e) { return std::unexpected(e.text()); }

namespace {

// Fills from the right and moves out past the field: 7 at width 2 gives "07". Values must not be
// negative, and digits beyond the width are lost.
void put_digits(char*& out, long value, int width) {
  for (int i = width - 1; i >= 0; --i, value /= 10) out[i] = static_cast<char>('0' + value % 10);
  out += width;
}

// Written by hand: every saved message formats three times, and the general formatter cost more than the rest of
// the row's own work. Whole seconds and nanoseconds apart: the clock's times and a parsed text's, in any year.
std::string stored_form(std::chrono::sys_seconds instant, std::int64_t nanos) {
  using namespace std::chrono;
  // Rounds down, not toward zero, so times before 1970 work: one second before the epoch is day -1
  // and second 86399, or 23:59:59.
  auto day = floor<days>(instant);
  year_month_day ymd{day};
  int year = static_cast<int>(ymd.year());
  auto seconds_in_day = floor<std::chrono::seconds>(instant - day).count();
  // The shortest of 0, 3, 6 or 9 digits that loses nothing: 500'000'000 gives ".500", 1'500 gives
  // ".000001500".
  int digits = nanos == 0 ? 0 : nanos % 1'000'000 == 0 ? 3 : nanos % 1'000 == 0 ? 6 : 9;
  if (year < 0 || year > 9999) {
    std::string text = config::rfc3339::format_utc(instant, /*z=*/false, 0);
    if (digits == 0) return text;
    // The added billion keeps leading zeros: 5'000'000 becomes "1005000000", and three digits from
    // index 1 are "005".
    std::string fraction = std::to_string(1'000'000'000 + nanos).substr(1, static_cast<std::size_t>(digits));
    return text.insert(text.rfind('+'), "." + fraction);
  }
  char buffer[40];
  char* out = buffer;
  put_digits(out, year, 4);
  *out++ = '-';
  put_digits(out, static_cast<unsigned>(ymd.month()), 2);
  *out++ = '-';
  put_digits(out, static_cast<unsigned>(ymd.day()), 2);
  *out++ = 'T';
  put_digits(out, seconds_in_day / 3600, 2);
  *out++ = ':';
  put_digits(out, seconds_in_day / 60 % 60, 2);
  *out++ = ':';
  put_digits(out, seconds_in_day % 60, 2);
  if (digits) {
    *out++ = '.';
    put_digits(out, digits == 3 ? nanos / 1'000'000 : digits == 6 ? nanos / 1'000 : nanos, digits);
  }
  for (char c : std::string_view("+00:00")) *out++ = c;
  return std::string(buffer, out);
}

}  // namespace

std::string time_text(std::chrono::system_clock::time_point when) {
  const auto whole = std::chrono::floor<std::chrono::seconds>(when);
  return stored_form(whole, std::chrono::duration_cast<std::chrono::nanoseconds>(when - whole).count());
}

std::string time_text(const config::rfc3339::Parts& at) { return stored_form(at.seconds, at.nanos); }

std::string now_text() { return time_text(std::chrono::system_clock::now()); }

std::optional<std::string> normalize_date_utc(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parts = config::rfc3339::parse_parts(*text);
  // Unparsable text is returned unchanged, so it does not sort with the stored form.
  if (!parts) return text;
  return time_text(*parts);
}

std::string new_id() {
  uuid_t raw;
  uuid_generate_random(raw);
  char out[37];
  uuid_unparse_lower(raw, out);
  return std::string(out, 36);
}

std::string bind_placeholders(std::size_t n) {
  std::string out;
  out.reserve(n * 3);
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

}  // namespace brimlet::mail::storage
