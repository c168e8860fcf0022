// UTF-8 validation and lossy conversion (each maximal invalid subsequence becomes one U+FFFD).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brimlet::mime_parser::utf8 {

struct Check {
  std::size_t valid_up_to = 0;
  // -1: all valid; 0: an incomplete sequence runs into the end of the input; >0: length of the invalid sequence.
  int error_len = -1;
};

// Validates from `from` on and reports the first defect.
Check check(std::string_view s, std::size_t from = 0);
inline bool is_valid(std::string_view s) { return check(s).error_len < 0; }
// The only defect is an incomplete sequence at the very end.
inline bool only_incomplete_tail(std::string_view s) {
  Check c = check(s);
  return c.error_len == 0;
}
std::string lossy(std::string_view s);
void lossy_append(std::string& out, std::string_view s);

inline void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Decodes one scalar value at s[i] (which must start a valid sequence); advances i.
char32_t decode_at(std::string_view s, std::size_t& i);

}  // namespace brimlet::mime_parser::utf8
