#include "mail/storage/common.h"

#include <uuid/uuid.h>

#include <chrono>

#include "config/rfc3339.h"
#include "db/sqlite.h"

namespace brimlet::mail::storage {

std::unexpected<std::string> fail(const db::DbError& e) { return std::unexpected(e.text()); }

namespace {

void put_digits(char*& out, long value, int width) {
  for (int i = width - 1; i >= 0; --i, value /= 10) out[i] = static_cast<char>('0' + value % 10);
  out += width;
}

// Written by hand: every saved message formats three times, and the general formatter cost more than the rest of
// the row's own work. The clock's nanoseconds for the program's own times; a parsed text's microseconds, which
// hold every year a text can name.
template <typename Duration>
std::string stored_form(std::chrono::sys_time<Duration> instant) {
  using namespace std::chrono;
  auto day = floor<days>(instant);
  year_month_day ymd{day};
  int year = static_cast<int>(ymd.year());
  auto seconds_in_day = floor<std::chrono::seconds>(instant - day).count();
  auto nanos = duration_cast<nanoseconds>(instant - floor<std::chrono::seconds>(instant)).count();
  int digits = nanos == 0 ? 0 : nanos % 1'000'000 == 0 ? 3 : nanos % 1'000 == 0 ? 6 : 9;
  if (year < 0 || year > 9999) {
    std::string text = config::rfc3339::format_utc(floor<std::chrono::seconds>(instant), /*z=*/false, 0);
    if (digits == 0) return text;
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
  return stored_form(std::chrono::time_point_cast<std::chrono::nanoseconds>(when));
}

std::string now_text() {
  auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return stored_form(now);
}

std::optional<std::string> normalize_date_utc(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto instant = config::rfc3339::parse(*text);
  if (!instant) return text;
  return stored_form(*instant);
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
