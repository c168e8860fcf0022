#include "gmail/classify.h"

#include <fmt/core.h>

#include <limits>

#include "mime_parser/mail/message_date.h"

namespace brimlet::gmail::classify {
namespace {

bool header_text(std::string_view value) {
  for (unsigned char c : value) {
    if (c == '\t') continue;
    if (c < 0x20 || c >= 0x7F) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> decimal_seconds(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::chrono::milliseconds seconds_to_ms(std::uint64_t seconds) {
  constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000);
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(seconds, most)) * 1000);
}

bool names_rate_reason(std::string_view body) {
  for (std::string_view reason : {"rateLimitExceeded", "userRateLimitExceeded", "quotaExceeded", "dailyLimitExceeded"})
    if (body.find(reason) != std::string_view::npos) return true;
  return false;
}

}  // namespace

std::optional<std::chrono::milliseconds> retry_after_header(std::optional<std::string_view> value,
                                                            std::int64_t now_unix) {
  if (!value || !header_text(*value)) return std::nullopt;
  const std::string_view text = trim(*value);
  if (auto seconds = decimal_seconds(text)) return seconds_to_ms(*seconds);
  if (text.empty() || text == "+" || text == "-") return std::nullopt;
  auto date = mime_parser::mail::parse_rfc2822(text);
  if (!date) return std::nullopt;
  if (date->unix_seconds <= now_unix) return std::chrono::milliseconds(0);
  return seconds_to_ms(static_cast<std::uint64_t>(date->unix_seconds - now_unix));
}

bool reads_body(int status) { return status != 401 && status != 404; }

GmailError refused_answer(int status, std::optional<std::chrono::milliseconds> retry_after, std::string_view body,
                          std::string_view url) {
  const auto code = static_cast<std::uint16_t>(status);
  if (status == 401) return GmailError::of(GmailError::Kind::auth, fmt::format("401 unauthorized: {}", url));
  if (status == 404) return GmailError::of(GmailError::Kind::not_found, fmt::format("404 not found: {}", url));
  if (status == 429 || (status == 403 && names_rate_reason(body))) {
    if (retry_after)
      return GmailError::of(GmailError::Kind::rate_limited,
                            fmt::format("{}: [retry_after={}ms] {}", status, retry_after->count(), body));
    return GmailError::of(GmailError::Kind::rate_limited, fmt::format("{}: {}", status, body));
  }
  return http_or_service_disabled(code, body);
}

}  // namespace brimlet::gmail::classify
