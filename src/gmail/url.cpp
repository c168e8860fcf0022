#include "gmail/url.h"

#include "platform/environment.h"

namespace brimlet::gmail::url {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

void append_escaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

void append_form(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    if (c == ' ') out += '+';
    else if (unreserved(c) && c != '~') out += static_cast<char>(c);
    else if (c == '*') out += '*';
    else append_escaped(out, c);
  }
}

bool loopback_authority(std::string_view authority) {
  for (std::string_view host : {"127.0.0.1", "[::1]", "localhost"}) {
    if (!authority.starts_with(host)) continue;
    std::string_view rest = authority.substr(host.size());
    if (rest.empty()) return true;
    if (rest.front() != ':' || rest.size() == 1) return false;
    return rest.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
  }
  return false;
}

}  // namespace

std::expected<std::string, std::string> checked_base(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  if (text.starts_with("https://") && text.size() > 8) return std::string(text);
  if (text.starts_with("http://")) {
    std::string_view rest = text.substr(7);
    if (loopback_authority(rest.substr(0, rest.find('/')))) return std::string(text);
  }
  return std::unexpected("the Gmail API address must be https (http only to a loopback host): " + std::string(text));
}

const std::expected<std::string, std::string>& api_base() {
  static const std::expected<std::string, std::string> base =
      checked_base(platform::env_value("BRIMLET_GMAIL_API_URL").value_or(std::string(kDefaultApiBase)));
  return base;
}

std::string encode_segment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (unreserved(c)) out += static_cast<char>(c);
    else append_escaped(out, c);
  }
  return out;
}

std::string with_query(std::string url, const Query& query) {
  char separator = url.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [name, value] : query) {
    url += separator;
    append_form(url, name);
    url += '=';
    append_form(url, value);
    separator = '&';
  }
  return url;
}

}  // namespace brimlet::gmail::url
