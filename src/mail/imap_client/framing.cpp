#include "mail/imap_client/framing.h"

#include <charconv>
#include <optional>

namespace brimlet::mail::imap_client {

namespace {

// The literal size announced at the end of `line` (the text before CRLF), if any.
std::expected<std::optional<std::size_t>, std::string> announced_literal(std::string_view line) {
  if (line.empty() || line.back() != '}') return std::optional<std::size_t>{};
  const auto open = line.rfind('{');
  if (open == std::string_view::npos) return std::optional<std::size_t>{};
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
  if (digits.empty() || digits.size() > 20) return std::optional<std::size_t>{};
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size()) {
    if (ec == std::errc::result_out_of_range) return std::unexpected(std::string("literal too large"));
    return std::optional<std::size_t>{};
  }
  return std::optional<std::size_t>{value};
}

}  // namespace

std::expected<std::size_t, std::string> ResponseFramer::next(std::string_view pending, std::size_t max_frame) {
  awaiting_ = 0;
  for (;;) {
    // Start one byte back so that a CR seen last time meets the LF that just arrived, but never before the
    // current segment (a literal's last byte is not the CR of a line end).
    const auto crlf = pending.find("\r\n", scan_ > line_start_ ? scan_ - 1 : line_start_);
    if (crlf == std::string_view::npos) {
      const std::size_t outside = line_bytes_ + (pending.size() - line_start_);
      if (outside > kMaxLine) return std::unexpected(std::string("response line too long"));
      scan_ = pending.size();
      return std::size_t{0};
    }
    const std::string_view segment = pending.substr(line_start_, crlf - line_start_);
    line_bytes_ += segment.size();
    if (line_bytes_ > kMaxLine) return std::unexpected(std::string("response line too long"));
    auto literal = announced_literal(segment);
    if (!literal) return std::unexpected(literal.error());
    if (!*literal) {
      const std::size_t length = crlf + 2;
      if (length > max_frame) return std::unexpected(std::string("response too large"));
      scan_ = line_start_ = line_bytes_ = 0;
      return length;
    }
    if (**literal > kMaxLiteral) return std::unexpected(std::string("literal too large"));
    const std::size_t literal_end = crlf + 2 + **literal;
    if (literal_end > max_frame) return std::unexpected(std::string("response too large"));
    if (pending.size() < literal_end) {
      // Wait for the literal; keep the scan before its announcement so the next call finds this CRLF again.
      line_bytes_ -= segment.size();
      scan_ = crlf;
      awaiting_ = literal_end;
      return std::size_t{0};
    }
    line_start_ = literal_end;
    scan_ = literal_end;
  }
}

std::size_t greeting_length(std::string_view bytes) {
  const auto crlf = bytes.find("\r\n");
  if (crlf != std::string_view::npos && crlf + 2 <= kGreetingMax) return crlf + 2;
  if (bytes.size() >= kGreetingMax) return kGreetingMax;
  return 0;
}

}  // namespace brimlet::mail::imap_client
