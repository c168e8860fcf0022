#include "account/form_text.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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


bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_ipv4_literal(std::string_view host) {
  in_addr out{};
  return inet_pton(AF_INET, std::string(host).c_str(), &out) == 1;
}

bool is_ipv6_literal(std::string_view host) {
  in6_addr out{};
  return inet_pton(AF_INET6, std::string(host).c_str(), &out) == 1;
}

// Characters that show nothing or turn the text's direction: a name holding one looks like another name (or like
// nothing) to the user who reads it back, and no registry hands such a label out.
bool is_invisible_or_direction(char32_t c) {
  return c == 0xAD || c == 0x34F || c == 0x61C || c == 0x115F || c == 0x1160 || c == 0x17B4 || c == 0x17B5 ||
         (c >= 0x180B && c <= 0x180F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || c == 0x3164 || (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF ||
         c == 0xFFA0 || (c >= 0xFFF0 && c <= 0xFFF8) || (c >= 0x1D173 && c <= 0x1D17A) ||
         (c >= 0xE0000 && c <= 0xE0FFF);
}

bool is_ascii_label_character(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A label of letters, digits and inner hyphens, at most 63 long in the form the lookup sends. A label in another
// script travels as its ASCII form ("xn--" and at least one character a code point), so one of more than 59 code
// points can never fit; a shorter one is left to the resolver, which knows the exact form. Underscores stay: hosts
// of internal zones carry them and resolvers look them up.
bool label_is_storable(std::string_view label) {
  if (label.empty() || label.front() == '-' || label.back() == '-') return false;
  std::size_t code_points = 0;
  bool ascii_only = true;
  const bool characters_fit = all_code_points(label, [&](char32_t c) {
    ++code_points;
    if (c < 0x80) return is_ascii_label_character(c);
    ascii_only = false;
    return !is_control(c) && !is_space(c) && !is_invisible_or_direction(c);
  });
  if (!characters_fit) return false;
  return ascii_only ? label.size() <= 63 : code_points <= 59;
}
}  // namespace

bool host_is_storable(std::string_view host) {
  if (host.empty()) return false;
  // Only an address literal holds a colon: "mail.example:993" or ":::" would reach the lookup as a name.
  if (host.find(':') != std::string_view::npos) return is_ipv6_literal(host);
  if (host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return false;  // "." alone
  std::vector<std::string_view> labels;
  for (std::size_t start = 0;;) {
    const std::size_t dot = host.find('.', start);
    labels.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // A name never ends in a label of digits alone, so such a host is an IPv4 address or nothing ("999.1.1.1").
  if (all_digits(labels.back())) return is_ipv4_literal(host);
  for (std::string_view label : labels)
    if (!label_is_storable(label)) return false;
  return true;
}

bool holds_control_character(std::string_view text) {
  return !all_code_points(text, [](char32_t c) { return !is_control(c); });
}

}  // namespace brimlet::account::form_text
