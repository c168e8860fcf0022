#pragma once
// The first characters (Unicode scalar values, not bytes) of a UTF-8 text; a broken sequence counts as one
// character per byte, so the cut never lands inside a well-formed character.
#include <cstddef>
#include <string>
#include <string_view>

namespace brimlet::gmail::calendar {

inline std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < count && at < text.size(); ++n) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    if (at + len > text.size()) len = 1;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(text[at + k]) & 0xC0) != 0x80) {
        len = 1;
        break;
      }
    }
    at += len;
  }
  return std::string(text.substr(0, at));
}

// How many characters a UTF-8 text holds, counted as first_characters counts them.
inline std::size_t character_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < text.size(); ++n) at += first_characters(text.substr(at), 1).size();
  return n;
}

}  // namespace brimlet::gmail::calendar
