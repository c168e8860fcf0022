/*
 * Feeds the compressed bytes to zlib in chunks and appends what comes out until the input ends, an
 * error occurs or the output passes the limit. One zlib state serves all members, reset between
 * them, and member_open tells a finished stream from a truncated one.
 */
#include "subscription/gzip_inflate.h"

#include <zlib.h>

#include <algorithm>
#include <array>

namespace brimlet::subscription::gzip_guard {

namespace {

constexpr std::size_t kInflateInputChunk = 32 * 1024;

}  // namespace

InflateOutcome inflate_gzip_members(std::string_view compressed, std::size_t limit, std::string& out) {
  z_stream zs{};
  // zlib reads 31 as 15 + 16: the largest window, with a gzip header and trailer required.
  if (inflateInit2(&zs, 31) != Z_OK) {
    return {InflateOutcome::Kind::Decode, 0, "inflateInit2 failed"};
  }
  struct Ender {
    z_stream* zs;
    ~Ender() { inflateEnd(zs); }
  } ender{&zs};

  out.clear();
  std::array<unsigned char, 64 * 1024> buffer{};
  std::size_t offset = 0;
  bool member_open = false;  // inside a member that has not reached its end yet
  // The one extra byte tells a full output from an excess: with limit 10, ten bytes are Done and
  // the eleventh gives TooLarge. It also keeps room below from being zero, as out.size() stays
  // under cap while the loop runs.
  const std::size_t cap = limit + 1;
  while (true) {
    if (zs.avail_in == 0) {
      if (offset >= compressed.size()) break;
      const std::size_t take = std::min(kInflateInputChunk, compressed.size() - offset);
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
      return {InflateOutcome::Kind::TooLarge, static_cast<std::uint64_t>(out.size()), {}};
    }
    if (rc == Z_STREAM_END) {
      member_open = false;
      // Another member may follow; trailing bytes that are not one end the stream as a decode error below.
      if (zs.avail_in == 0 && offset >= compressed.size()) break;
      // inflateReset leaves next_in and avail_in alone, so the rest of this chunk is read as the
      // next member.
      if (inflateReset(&zs) != Z_OK) {
        return {InflateOutcome::Kind::Decode, 0, "inflateReset failed"};
      }
      continue;
    }
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && offset >= compressed.size()) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return {InflateOutcome::Kind::Decode, 0, zs.msg ? std::string(zs.msg) : "zlib error " + std::to_string(rc)};
    }
  }
  if (member_open) return {InflateOutcome::Kind::Decode, 0, "unexpected end of file"};
  return {};
}

}  // namespace brimlet::subscription::gzip_guard
