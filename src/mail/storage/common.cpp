#include "mail/storage/common.h"

#include <uuid/uuid.h>

#include <chrono>

#include "config/rfc3339.h"

namespace brimlet::mail::storage {
namespace {

std::string stored_form(config::rfc3339::Instant instant) {
  using namespace std::chrono;
  auto seconds = floor<std::chrono::seconds>(instant);
  auto nanos = (instant - seconds).count();
  std::string text = config::rfc3339::format_utc(seconds, /*z=*/false, 0);
  if (nanos == 0) return text;
  int digits = nanos % 1'000'000 == 0 ? 3 : nanos % 1'000 == 0 ? 6 : 9;
  std::string fraction = std::to_string(1'000'000'000 + nanos).substr(1, static_cast<std::size_t>(digits));
  auto offset = text.rfind('+');
  return text.insert(offset, "." + fraction);
}

}  // namespace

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
