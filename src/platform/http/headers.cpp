/*
 * Looks up headers and checks their names and values. The lookups share find_header, so with
 * duplicates the first match decides and later ones are not tried. Two value checks differ in
 * strictness: is_valid_header_value lets bytes from 0x80 up pass, while is_visible_ascii, used by
 * visible_header, refuses them.
 */
#include "platform/http/headers.h"

#include <charconv>

#include "ascii/ascii.h"

namespace brimlet::platform::http {
namespace {

bool is_token_char(char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // The punctuation HTTP allows in a token; space, colon and line breaks are not in it.
  constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return kSpecials.find(c) != std::string_view::npos;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) noexcept { return ascii::ieq(a, b); }

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    // The view points into `headers`, so it is valid only while that list is alive and unchanged.
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

bool is_valid_header_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (char c : name) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

bool is_valid_header_value(std::string_view value) noexcept {
  for (char c : value) {
    // Where char is signed, a byte such as 0xC3 is negative and would count as below 0x20 without
    // this cast.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return false;
  }
  return true;
}

bool is_visible_ascii(std::string_view value) noexcept {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return false;
  }
  return true;
}

std::optional<std::string> visible_header(const Headers& headers, std::string_view name) {
  auto value = find_header(headers, name);
  if (!value || !is_visible_ascii(*value)) return std::nullopt;
  return std::string(*value);
}

std::optional<std::uint64_t> declared_length(const Headers& headers) {
  const auto value = find_header(headers, "Content-Length");
  if (!value || value->empty()) return std::nullopt;
  // Signs, spaces and lists such as "12, 12" end here, so from_chars sees digits only and can fail
  // only on overflow, as for 18446744073709551616.
  for (char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return n;
}

}  // namespace brimlet::platform::http
