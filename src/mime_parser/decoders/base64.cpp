#include <cstring>

#include "mime_parser/core/builder.h"
#include "mime_parser/decoders/decoders.h"
#include "mime_parser/parsers/stream.h"

namespace brimlet::mime_parser {

const signed char kBase64Table[256] = {
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 62, -1, -1, -1, 63, 52, 53, 54, 55,
    56, 57, 58, 59, 60, 61, -1, -1, -1, -1, -1, -1, -1, 0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
    13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, -1, -1, -1, -1, -1, -1, 26, 27, 28, 29, 30, 31, 32,
    33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
};

std::optional<std::string> decode_base64_word(MessageStream& s) {
  std::string out;
  std::uint32_t bits = 0;
  int pending = 0;
  std::uint8_t ch;
  while (s.next(ch)) {
    int v = kBase64Table[ch];
    if (v >= 0) {
      bits = (bits << 6) | static_cast<std::uint32_t>(v);
      if (++pending == 4) {
        out.push_back(static_cast<char>(bits >> 16));
        out.push_back(static_cast<char>(bits >> 8));
        out.push_back(static_cast<char>(bits));
        bits = 0;
        pending = 0;
      }
      continue;
    }
    switch (ch) {
      case ' ':
      case '\t':
      case '\r':
        break;
      case '\n':
        if (!s.try_next_is_space()) return std::nullopt;
        break;
      case '=':
        if (pending == 1 || pending == 2) {
          out.push_back(static_cast<char>(pending == 1 ? (bits << 2) : (bits >> 4)));
          bits = 0;
          pending = 0;
        } else if (pending == 3) {
          out.push_back(static_cast<char>(bits >> 10));
          out.push_back(static_cast<char>(bits >> 2));
          bits = 0;
          pending = 0;
        }
        break;
      case '?':
        if (s.peek_char('=')) {
          s.skip();
          return out;
        }
        return std::nullopt;
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

namespace {

// The last group without its padding: two or three characters still give their one or two bytes.
void flush_unpadded(char*& o, std::uint32_t bits, int pending) {
  if (pending == 2) {
    *o++ = static_cast<char>(bits >> 4);
  } else if (pending == 3) {
    *o++ = static_cast<char>(bits >> 10);
    *o++ = static_cast<char>(bits >> 2);
  }
}

}  // namespace

BodyResult decode_base64_mime(MessageStream& s, std::string_view boundary) {
  const std::size_t start = s.offset();
  std::string_view data = s.data();
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  // The output is sized for the bytes up to the delimiter: decoding stops there at the latest.
  std::size_t limit = n;
  if (!boundary.empty()) {
    limit = find_delimiter(data, start, boundary);
    if (limit == std::string_view::npos) return BodyResult{kFailure, Text()};
  }
  std::string out;
  const std::size_t room = (limit - start) / 4 * 3 + 3 + 8;  // 8 bytes of slack for the wide stores below
#ifdef __cpp_lib_string_resize_and_overwrite
  out.resize_and_overwrite(room, [](char*, std::size_t len) { return len; });  // no zero-fill
#else
  out.resize(room);
#endif
  char* o = out.data();
  std::uint32_t bits = 0;
  int pending = 0;
  bool repaired = false;
  std::size_t line_start = start;  // start of the line break before the current line
  bool at_line_start = true;
  std::size_t i = start;
  while (i < n) {
    // Fast path: eight alphabet characters at once (one wide store, six bytes kept), then four.
    while (pending == 0 && i + 8 <= limit) {
      const int a = kBase64Table[p[i]], b = kBase64Table[p[i + 1]], c = kBase64Table[p[i + 2]],
                d = kBase64Table[p[i + 3]], e = kBase64Table[p[i + 4]], f = kBase64Table[p[i + 5]],
                g = kBase64Table[p[i + 6]], h = kBase64Table[p[i + 7]];
      if ((a | b | c | d | e | f | g | h) < 0) break;
      const std::uint64_t v = (static_cast<std::uint64_t>(a) << 42) | (static_cast<std::uint64_t>(b) << 36) |
                              (static_cast<std::uint64_t>(c) << 30) | (static_cast<std::uint64_t>(d) << 24) |
                              (static_cast<std::uint64_t>(e) << 18) | (static_cast<std::uint64_t>(f) << 12) |
                              (static_cast<std::uint64_t>(g) << 6) | static_cast<std::uint64_t>(h);
      const std::uint64_t be = __builtin_bswap64(v << 16);
      std::memcpy(o, &be, 8);
      o += 6;
      i += 8;
      at_line_start = false;
    }
    if (pending == 0 && i + 4 <= n) {
      int a = kBase64Table[p[i]], b = kBase64Table[p[i + 1]], c = kBase64Table[p[i + 2]], d = kBase64Table[p[i + 3]];
      if ((a | b | c | d) >= 0) {
        std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12) |
                          (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
        o[0] = static_cast<char>(v >> 16);
        o[1] = static_cast<char>(v >> 8);
        o[2] = static_cast<char>(v);
        o += 3;
        i += 4;
        at_line_start = false;
        continue;
      }
    }
    unsigned char ch = p[i];
    int v = kBase64Table[ch];
    if (v >= 0) {
      bits = (bits << 6) | static_cast<std::uint32_t>(v);
      if (++pending == 4) {
        o[0] = static_cast<char>(bits >> 16);
        o[1] = static_cast<char>(bits >> 8);
        o[2] = static_cast<char>(bits);
        o += 3;
        bits = 0;
        pending = 0;
      }
      ++i;
      at_line_start = false;
      continue;
    }
    switch (ch) {
      case ' ':
      case '\t':
      case '\r':
        ++i;
        continue;
      case '\n':
        line_start = (i > start && p[i - 1] == '\r') ? i - 1 : i;
        at_line_start = true;
        ++i;
        continue;
      case '=':
        if (pending == 1 || pending == 2) {
          *o++ = static_cast<char>(pending == 1 ? (bits << 2) : (bits >> 4));
          bits = 0;
          pending = 0;
        } else if (pending == 3) {
          *o++ = static_cast<char>(bits >> 10);
          *o++ = static_cast<char>(bits >> 2);
          bits = 0;
          pending = 0;
        }
        ++i;
        at_line_start = false;
        continue;
      case '-':
        if (!boundary.empty() && i == limit) {
          std::size_t end = at_line_start && i > start ? line_start : i;
          flush_unpadded(o, bits, pending);
          out.resize(static_cast<std::size_t>(o - out.data()));
          s.set_offset(i + 2 + boundary.size());
          return BodyResult{end, Text::owned(std::move(out)), repaired};
        }
        [[fallthrough]];
      default:
        // Outside the alphabet: skipped, as readers of such mail do.
        repaired = true;
        ++i;
        continue;
    }
  }
  if (!boundary.empty()) {
    s.set_offset(start);
    return BodyResult{kFailure, Text()};
  }
  flush_unpadded(o, bits, pending);
  out.resize(static_cast<std::size_t>(o - out.data()));
  s.set_offset(n);
  return BodyResult{n, Text::owned(std::move(out)), repaired};
}

}  // namespace brimlet::mime_parser
