#pragma once
// Feed bodies arrive compressed whatever the headers say, and a few kilobytes of gzip can expand to gigabytes: the
// decoder here never produces more than one byte past the feed size limit, so a bomb costs at most that much.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brimlet::subscription::gzip_guard {

// The largest feed text we keep, compressed or not.
inline constexpr std::size_t kMaxDecodedBytes = 16 * 1024 * 1024;

struct EncodingNone {};
struct EncodingGzip {};
struct EncodingUnsupported {
  std::string value;  // the trimmed header value
};
using ContentEncoding = std::variant<EncodingNone, EncodingGzip, EncodingUnsupported>;

// Absent, empty or "identity": none; exactly one token "gzip" or "x-gzip": gzip; anything else, including gzip
// listed twice, is refused rather than half-decoded.
ContentEncoding detect_content_encoding(const std::optional<std::string_view>& header);

struct GzipError {
  enum class Kind { TooLarge, Decode };
  Kind kind = Kind::Decode;
  std::uint64_t produced = 0;  // TooLarge: the bound plus one
  std::string message;         // Decode: the decoder's message
  std::string text() const;
};

// Whether the bytes start with the gzip signature; the body decides, not the header.
bool has_gzip_magic(std::string_view bytes) noexcept;

// Every gzip member in turn into one output of at most `limit` bytes; one more byte fails with TooLarge.
std::expected<std::string, GzipError> gzip_decompress_bounded(std::string_view compressed,
                                                              std::size_t limit = kMaxDecodedBytes);

}  // namespace brimlet::subscription::gzip_guard
