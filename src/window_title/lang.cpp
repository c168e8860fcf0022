#include "window_title/lang.h"

namespace brimlet::window_title {
namespace {

// The length of the white-space character (Unicode White_Space) that `text` starts with, 0 when it starts
// with anything else. Locale texts come from the settings and the desktop, where a no-break or ideographic space
// can stand beside the tag.
std::size_t leading_space_length(std::string_view text) noexcept {
  if (text.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  if (text.size() >= 2 && b0 == 0xC2) {
    const auto b1 = static_cast<unsigned char>(text[1]);
    if (b1 == 0x85 || b1 == 0xA0) return 2;  // U+0085, U+00A0
  }
  if (text.size() >= 3) {
    const auto b1 = static_cast<unsigned char>(text[1]);
    const auto b2 = static_cast<unsigned char>(text[2]);
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
    if (b0 == 0xE2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
      return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  }
  return 0;
}

// The length of the white-space character that `text` ends with, 0 when it ends with anything else.
std::size_t trailing_space_length(std::string_view text) noexcept {
  for (std::size_t width = 1; width <= 3 && width <= text.size(); ++width) {
    const std::string_view tail = text.substr(text.size() - width);
    if (leading_space_length(tail) == width) return width;
  }
  return 0;
}

std::string_view trim_unicode_space(std::string_view text) noexcept {
  while (const std::size_t n = leading_space_length(text)) text.remove_prefix(n);
  while (const std::size_t n = trailing_space_length(text)) text.remove_suffix(n);
  return text;
}

}  // namespace

Lang Lang::from_locale(std::string_view locale) noexcept {
  const std::string_view head = trim_unicode_space(locale.substr(0, locale.find_first_of("-_")));
  if (head == "en") return Lang::en;
  if (head == "ja") return Lang::ja;
  return Lang::ko;
}

std::string_view lang_code(Lang lang) noexcept {
  switch (lang) {
    case Lang::en: return "en";
    case Lang::ja: return "ja";
    case Lang::ko: break;
  }
  return "ko";
}

std::string app_display_name(Lang lang) {
  switch (lang) {
    case Lang::en: return "Brimlet";
    case Lang::ja: return "ブリムレット";
    case Lang::ko: break;
  }
  return "브림렛";
}

}  // namespace brimlet::window_title
