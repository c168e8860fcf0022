/*
 * Decides from a header or from the body's first bytes whether a feed is gzip, and unpacks it
 * within a bound. The decoding itself is left to inflate_gzip_members, whose outcome is turned
 * here into either the text or a GzipError that can describe itself.
 */
#include "subscription/gzip_guard.h"

#include <fmt/format.h>

#include <vector>

#include "ascii/ascii.h"
#include "subscription/gzip_inflate.h"

namespace brimlet::subscription::gzip_guard {

namespace {

std::string_view gzip_trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

ContentEncoding detect_content_encoding(const std::optional<std::string_view>& header) {
  if (!header) return EncodingNone{};
  const std::string_view trimmed = gzip_trim(*header);
  if (trimmed.empty()) return EncodingNone{};
  std::vector<std::string> tokens;
  std::size_t pos = 0;
  while (pos <= trimmed.size()) {
    const std::size_t comma = trimmed.find(',', pos);
    const std::string_view piece =
        gzip_trim(trimmed.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    // Empty list items are dropped, so "gzip," still counts as one token, while "gzip, gzip" gives
    // two and ends as unsupported.
    if (!piece.empty()) {
      // Lower case makes GZIP and gzip equal; the unsupported result still carries the header's
      // own spelling.
      tokens.push_back(ascii::lower(piece));
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  if (tokens.empty()) return EncodingNone{};
  if (tokens.size() == 1) {
    if (tokens[0] == "gzip" || tokens[0] == "x-gzip") return EncodingGzip{};
    if (tokens[0] == "identity") return EncodingNone{};
  }
  return EncodingUnsupported{std::string(trimmed)};
}

std::string GzipError::text() const {
  if (kind == Kind::TooLarge) return fmt::format("해제 후 크기 초과: {} bytes 이상", produced);
  return fmt::format("gzip decode 실패: {}", message);
}

bool has_gzip_magic(std::string_view bytes) noexcept {
  // char may be signed, and 0x8b would then read as a negative number and never match without the
  // cast.
  return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
         static_cast<unsigned char>(bytes[1]) == 0x8b;
}

// Bytes decoded before the bound or a decode error was hit are dropped with out; the caller gets
// the full text or none.
std::expected<std::string, GzipError> gzip_decompress_bounded(std::string_view compressed, std::size_t limit) {
  std::string out;
  InflateOutcome outcome = inflate_gzip_members(compressed, limit, out);
  switch (outcome.kind) {
    case InflateOutcome::Kind::Done: return out;
    case InflateOutcome::Kind::TooLarge: return std::unexpected(GzipError{GzipError::Kind::TooLarge, outcome.produced, {}});
    case InflateOutcome::Kind::Decode: break;
  }
  return std::unexpected(GzipError{GzipError::Kind::Decode, 0, std::move(outcome.message)});
}

}  // namespace brimlet::subscription::gzip_guard
