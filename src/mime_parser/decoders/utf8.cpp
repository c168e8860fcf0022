#include "mime_parser/decoders/utf8.h"

#include <cstring>

namespace brimlet::mime_parser::utf8 {

namespace {

// Length of the valid sequence at i, 0 for an incomplete sequence at the end, or -(invalid length).
inline int sequence_at(const unsigned char* p, std::size_t n, std::size_t i) {
  unsigned char b0 = p[i];
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    if (i + k >= n) return 0;
    unsigned char b = p[i + k];
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return -k;
  }
  return need + 1;
}

}  // namespace

Check check(std::string_view s, std::size_t from) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = from;
  while (i < n) {
    // ASCII fast path, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    int len = sequence_at(p, n, i);
    if (len > 0) {
      i += static_cast<std::size_t>(len);
      continue;
    }
    return Check{i, len == 0 ? 0 : -len};
  }
  return Check{n, -1};
}

void lossy_append(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    Check c = check(s, i);
    out.append(s.data() + i, c.valid_up_to - i);
    if (c.error_len < 0) return;
    out.append(kReplacement);
    if (c.error_len == 0) return;
    i = c.valid_up_to + static_cast<std::size_t>(c.error_len);
  }
}

std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  lossy_append(out, s);
  return out;
}

char32_t decode_at(std::string_view s, std::size_t& i) {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  unsigned char b0 = p[i];
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int need = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : 1;
  char32_t cp = b0 & (0x3F >> need);
  for (int k = 1; k <= need && i + k < s.size(); ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
  i += static_cast<std::size_t>(need) + 1;
  return cp;
}

}  // namespace brimlet::mime_parser::utf8
