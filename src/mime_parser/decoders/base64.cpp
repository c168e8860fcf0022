#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

#if defined(__x86_64__)
// Sixteen characters at a time where the processor has SSSE3 (every x86-64 of the last fifteen years): the
// character classes by a table lookup on the high nibble, six bits per byte merged by two multiply-adds. A block
// holding any byte outside the alphabet is left to the scalar loop. Returns how many characters it took; writes
// twelve bytes per sixteen (and up to four past them, within the slack the caller reserves).
__attribute__((target("ssse3"))) std::size_t decode_blocks_ssse3(const unsigned char* p, std::size_t n, char*& o) {
  const __m128i nibble_mask = _mm_set1_epi8(0x0f);
  const __m128i lower_bound = _mm_setr_epi8(1, 1, 0x2b, 0x30, 0x41, 0x50, 0x61, 0x70, 1, 1, 1, 1, 1, 1, 1, 1);
  const __m128i upper_bound = _mm_setr_epi8(0, 0, 0x2b, 0x39, 0x4f, 0x5a, 0x6f, 0x7a, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m128i shift = _mm_setr_epi8(0, 0, 0x3e - 0x2b, 0x34 - 0x30, 0x00 - 0x41, 0x0f - 0x50, 0x1a - 0x61,
                                      0x29 - 0x70, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m128i slash = _mm_set1_epi8(0x2f);
  const __m128i pack_pairs = _mm_set1_epi32(0x01400140);
  const __m128i pack_quads = _mm_set1_epi32(0x00011000);
  const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  std::size_t i = 0;
  while (i + 16 <= n) {
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i high = _mm_and_si128(_mm_srli_epi32(in, 4), nibble_mask);
    const __m128i below = _mm_cmplt_epi8(in, _mm_shuffle_epi8(lower_bound, high));
    const __m128i above = _mm_cmpgt_epi8(in, _mm_shuffle_epi8(upper_bound, high));
    const __m128i is_slash = _mm_cmpeq_epi8(in, slash);
    const __m128i outside = _mm_andnot_si128(is_slash, _mm_or_si128(below, above));
    if (_mm_movemask_epi8(outside) != 0) break;
    __m128i values = _mm_add_epi8(in, _mm_shuffle_epi8(shift, high));
    values = _mm_add_epi8(values, _mm_and_si128(is_slash, _mm_set1_epi8(-3)));
    const __m128i pairs = _mm_maddubs_epi16(values, pack_pairs);
    const __m128i quads = _mm_madd_epi16(pairs, pack_quads);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_shuffle_epi8(quads, order));
    o += 12;
    i += 16;
  }
  return i;
}

const bool kHaveSsse3 = [] {
  __builtin_cpu_init();  // a static initialiser may run before the runtime's own
  return __builtin_cpu_supports("ssse3") != 0;
}();
#endif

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
  const std::size_t room = (limit - start) / 4 * 3 + 3 + 16;  // slack for the wide stores below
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
#if defined(__x86_64__)
    if (pending == 0 && kHaveSsse3 && i + 16 <= limit) {
      const std::size_t took = decode_blocks_ssse3(p + i, limit - i, o);
      if (took > 0) at_line_start = false;
      i += took;
    }
#endif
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
    if (i >= n) break;  // the wide paths ran to the input's end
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
