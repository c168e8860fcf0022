#include "account/form_text.h"

#include <cstdint>
#include <optional>

namespace brimlet::account::form_text {
namespace {

// The code point that starts `text` and its length in bytes; nothing for a sequence that is not UTF-8.
struct Decoded {
  char32_t code_point;
  std::size_t length;
};

std::optional<Decoded> decode_first(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return Decoded{lead, 1};
  std::size_t length = 0;
  char32_t value = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (next & 0x3F);
  }
  // Overlong forms would hide a control character or a slash behind a longer sequence.
  constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kShortest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return Decoded{value, length};
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Unicode's White_Space property, control characters aside (they are refused as such).
bool is_space(char32_t c) {
  return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// Calls `each` with every code point; false as soon as it does, or where the text is not UTF-8.
template <typename Each>
bool all_code_points(std::string_view text, Each each) {
  while (!text.empty()) {
    auto decoded = decode_first(text);
    if (!decoded || !each(decoded->code_point)) return false;
    text.remove_prefix(decoded->length);
  }
  return true;
}

}  // namespace

bool host_is_storable(std::string_view host) {
  if (host.empty()) return false;
  const bool characters_fit = all_code_points(
      host, [](char32_t c) { return !is_control(c) && !is_space(c) && c != U'@' && c != U'/'; });
  if (!characters_fit) return false;
  if (host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return false;  // "." alone
  for (std::size_t start = 0;;) {
    const std::size_t dot = host.find('.', start);
    if (dot == start) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
    if (start == host.size()) return false;  // "a.." once the fully qualified dot is off
  }
}

bool holds_control_character(std::string_view text) {
  return !all_code_points(text, [](char32_t c) { return !is_control(c); });
}

}  // namespace brimlet::account::form_text
