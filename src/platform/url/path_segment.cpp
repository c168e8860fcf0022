/*
 * Encodes text for two places in a URL: query pairs are handed to serialize_form_urlencoded, while
 * a path segment is built here byte by byte.
 */
#include "platform/url/form_urlencoded.h"

#include "platform/url/url.h"

namespace brimlet::platform::url {
namespace {

constexpr char kSegmentHex[] = "0123456789ABCDEF";

bool segment_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::string form_urlencoded(const std::vector<std::pair<std::string, std::string>>& pairs) {
  return serialize_form_urlencoded(pairs);
}

std::string path_segment(std::string_view text) {
  const bool only_dots = !text.empty() && text.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 up give table indexes 0 to 15. UTF-8
  // text is escaped one byte at a time: "é" becomes "%C3%A9".
  for (unsigned char c : text) {
    const bool unreserved = segment_alnum(c) || c == '-' || c == '_' || c == '~' || (c == '.' && !only_dots);
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kSegmentHex[c >> 4]);
      out.push_back(kSegmentHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace brimlet::platform::url
