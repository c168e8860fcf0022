#include "subscription/gzip_guard.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <vector>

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

constexpr std::size_t kInputChunk = 32 * 1024;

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
    if (!piece.empty()) {
      std::string lower(piece);
      for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      tokens.push_back(std::move(lower));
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
  return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
         static_cast<unsigned char>(bytes[1]) == 0x8b;
}

std::expected<std::string, GzipError> gzip_decompress_bounded(std::string_view compressed, std::size_t limit) {
  z_stream zs{};
  if (inflateInit2(&zs, 31) != Z_OK) {
    return std::unexpected(GzipError{GzipError::Kind::Decode, 0, "inflateInit2 failed"});
  }
  struct Ender {
    z_stream* zs;
    ~Ender() { inflateEnd(zs); }
  } ender{&zs};

  std::string out;
  std::array<unsigned char, 64 * 1024> buffer{};
  std::size_t offset = 0;
  bool member_open = false;  // inside a member that has not reached its end yet
  const std::size_t cap = limit + 1;
  while (true) {
    if (zs.avail_in == 0) {
      if (offset >= compressed.size()) break;
      const std::size_t take = std::min(kInputChunk, compressed.size() - offset);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data() + offset));
      zs.avail_in = static_cast<uInt>(take);
      offset += take;
    }
    const std::size_t room = std::min(buffer.size(), cap - out.size());
    zs.next_out = buffer.data();
    zs.avail_out = static_cast<uInt>(room);
    member_open = true;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t produced = room - zs.avail_out;
    out.append(reinterpret_cast<const char*>(buffer.data()), produced);
    if (out.size() >= cap) {
      return std::unexpected(GzipError{GzipError::Kind::TooLarge, static_cast<std::uint64_t>(out.size()), {}});
    }
    if (rc == Z_STREAM_END) {
      member_open = false;
      // Another member may follow; trailing bytes that are not one end the stream as a decode error below.
      if (zs.avail_in == 0 && offset >= compressed.size()) break;
      if (inflateReset(&zs) != Z_OK) {
        return std::unexpected(GzipError{GzipError::Kind::Decode, 0, "inflateReset failed"});
      }
      continue;
    }
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && offset >= compressed.size()) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return std::unexpected(GzipError{GzipError::Kind::Decode, 0, zs.msg ? zs.msg : fmt::format("zlib error {}", rc)});
    }
  }
  if (member_open) return std::unexpected(GzipError{GzipError::Kind::Decode, 0, "unexpected end of file"});
  return out;
}

}  // namespace brimlet::subscription::gzip_guard
