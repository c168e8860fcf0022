#include "mime_parser/mail/text_util.h"

#include <unicode/ustring.h>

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
  st = U_ZERO_ERROR;
  std::vector<UChar> src(static_cast<std::size_t>(len16) + 1);
  u_strFromUTF8(src.data(), len16 + 1, nullptr, valid.data(), static_cast<int32_t>(valid.size()), &st);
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
  if (needle.empty() || start > haystack.size()) return std::nullopt;
  for (std::size_t i = start; i + needle.size() <= haystack.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && ascii_lower(haystack[i + k]) == ascii_lower(needle[k])) ++k;
    if (k == needle.size()) return i;
  }
  return std::nullopt;
}

}  // namespace brimlet::mime_parser::mail
