/*
 * Trims, lower-cases and searches UTF-8 text passed in as string views. Only the lower-casing
 * builds a new string: trimming gives a view into the caller's bytes, which must outlive it, and
 * the search gives a byte offset counted from the haystack's first byte, not from the start
 * position.
 */
#include "mime_parser/mail/text_util.h"

#include <unicode/ustring.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "mime_parser/decoders/utf8.h"

namespace brimlet::mime_parser::mail {

std::string_view trim_unicode_ws(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t i = start;
    char32_t c = utf8::decode_at(s, i);
    if (!is_unicode_ws(c)) break;
    start = i;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Decoding runs forward, so this steps back over continuation bytes to the lead byte first.
    // For "a" followed by U+3000 (E3 80 80), b goes from 3 to 1, the character decodes as white
    // space and end becomes 1.
    std::size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
    std::size_t i = b;
    char32_t c = utf8::decode_at(s, i);
    if (!is_unicode_ws(c)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

std::string unicode_lower(std::string_view s) {
  bool ascii = true;
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  if (ascii) return ascii_lower_str(s);
  UErrorCode st = U_ZERO_ERROR;
  int32_t len16 = 0;
  std::string valid = utf8::lossy(s);
  u_strFromUTF8(nullptr, 0, &len16, valid.data(), static_cast<int32_t>(valid.size()), &st);
  // The sizing call leaves a buffer-overflow error in st, and ICU functions return at once when
  // handed a failing status, so st is cleared before each further call.
  st = U_ZERO_ERROR;
  std::vector<UChar> src(static_cast<std::size_t>(len16) + 1);
  u_strFromUTF8(src.data(), len16 + 1, nullptr, valid.data(), static_cast<int32_t>(valid.size()), &st);
  // Lower case can be longer than its source: U+0130 becomes i plus U+0307, two units for one.
  std::vector<UChar> dst(static_cast<std::size_t>(len16) * 3 + 8);
  st = U_ZERO_ERROR;
  int32_t n = u_strToLower(dst.data(), static_cast<int32_t>(dst.size()), src.data(), len16, "", &st);
  if (U_FAILURE(st)) return valid;
  std::string out;
  int32_t len8 = 0;
  st = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &len8, dst.data(), n, &st);
  out.resize(static_cast<std::size_t>(len8));
  st = U_ZERO_ERROR;
  u_strToUTF8(out.data(), len8, nullptr, dst.data(), n, &st);
  return out;
}

std::optional<std::size_t> find_ascii_ci(std::string_view haystack, std::size_t start, std::string_view needle) {
  // start is checked before the subtraction, which would otherwise wrap round. An empty needle
  // finds nothing.
  if (needle.empty() || start > haystack.size() || needle.size() > haystack.size() - start) return std::nullopt;
  // Candidates are found with memchr, once for each case of the first byte: a body is searched in large strides
  // rather than a byte at a time. Each case's next hit is kept until the scan has passed it.
  const std::size_t last = haystack.size() - needle.size();  // the last position a match can start at
  const char lower = ascii_lower(needle[0]), upper = ascii_upper_char(needle[0]);
  auto next_of = [&](char c, std::size_t from) -> std::size_t {
    if (from > last) return std::string_view::npos;
    const void* hit = std::memchr(haystack.data() + from, c, last - from + 1);
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - haystack.data()) : std::string_view::npos;
  };
  std::size_t next_lower = next_of(lower, start);
  std::size_t next_upper = upper == lower ? std::string_view::npos : next_of(upper, start);
  for (;;) {
    const std::size_t i = std::min(next_lower, next_upper);
    if (i == std::string_view::npos) return std::nullopt;
    // Searching "cid:" in "src=CID:x": the c at 2 fails on '=', no other lower-case c follows, so
    // the C at 4 is tried next and matches.
    std::size_t k = 1;
    while (k < needle.size() && ascii_lower(haystack[i + k]) == ascii_lower(needle[k])) ++k;
    if (k == needle.size()) return i;
    if (i == next_lower) next_lower = next_of(lower, i + 1);
    else next_upper = next_of(upper, i + 1);
  }
}

}  // namespace brimlet::mime_parser::mail
