#include "platform/url/form_urlencoded.h"

namespace brimlet::platform::url {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

void percent_byte(std::string& out, unsigned char byte) {
  out.push_back('%');
  out.push_back(kUpperHex[byte >> 4]);
  out.push_back(kUpperHex[byte & 0x0F]);
}

bool ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

void append_form_text(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    if (ascii_alnum(c) || c == '*' || c == '-' || c == '.' || c == '_') out.push_back(static_cast<char>(c));
    else if (c == ' ') out.push_back('+');
    else percent_byte(out, c);
  }
}

}  // namespace

std::string form_urlencoded(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    append_form_text(out, key);
    out.push_back('=');
    append_form_text(out, value);
  }
  return out;
}

std::string path_segment(std::string_view text) {
  const bool only_dots = !text.empty() && text.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  for (unsigned char c : text) {
    const bool unreserved = ascii_alnum(c) || c == '-' || c == '_' || c == '~' || (c == '.' && !only_dots);
    if (unreserved) out.push_back(static_cast<char>(c));
    else percent_byte(out, c);
  }
  return out;
}

}  // namespace brimlet::platform::url
