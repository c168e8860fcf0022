// Small ASCII and Unicode text helpers of the derived-record code.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brimlet::mime_parser::mail {

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline char ascii_upper_char(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
inline bool ascii_ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}
inline std::string ascii_lower_str(std::string_view s) {
  std::string o(s);
  for (char& c : o) c = ascii_lower(c);
  return o;
}
inline std::string ascii_upper(std::string_view s) {
  std::string o(s);
  for (char& c : o) c = ascii_upper_char(c);
  return o;
}
inline bool is_ascii_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
inline std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && is_ascii_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_ws(s.back())) s.remove_suffix(1);
  return s;
}
// Unicode White_Space.
inline bool is_unicode_ws(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}
// Trims Unicode White_Space from both ends of UTF-8 text.
std::string_view trim_unicode_ws(std::string_view s);
// Unicode lower case of UTF-8 text (ICU's root-locale full case mapping).
std::string unicode_lower(std::string_view s);
// Finds needle in haystack from `start`, ASCII letters compared without case.
std::optional<std::size_t> find_ascii_ci(std::string_view haystack, std::size_t start, std::string_view needle);

}  // namespace brimlet::mime_parser::mail
