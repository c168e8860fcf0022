#include "platform/user_agent.h"

#include <curl/curl.h>
#include <fmt/core.h>
#include <sys/utsname.h>

namespace brimlet::platform::user_agent {
namespace {

std::string library_token() {
  const auto* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr) return "curl";
  const unsigned major = (info->version_num >> 16) & 0xff;
  const unsigned minor = (info->version_num >> 8) & 0xff;
  return fmt::format("curl/{}.{}", major, minor);
}

std::string build() {
  struct utsname names {};
  if (::uname(&names) != 0) return compose(BRIMLET_APP_VERSION, "", "", "", library_token());
  return compose(BRIMLET_APP_VERSION, names.sysname, names.release, names.machine, library_token());
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string sanitize(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e || c == '(' || c == ')' || c == ';') continue;
    kept.push_back(c);
  }
  std::size_t begin = 0;
  std::size_t end = kept.size();
  while (begin < end && is_blank(kept[begin])) ++begin;
  while (end > begin && is_blank(kept[end - 1])) --end;
  if (begin == end) return "unknown";
  return kept.substr(begin, end - begin);
}

std::string compose(std::string_view app_version, std::string_view os_name, std::string_view os_version,
                    std::string_view arch, std::string_view library_token) {
  return fmt::format("Brimlet/{} ({} {}; {}) DesktopV2 {}", app_version, sanitize(os_name), sanitize(os_version),
                     arch, library_token);
}

const std::string& user_agent() {
  static const std::string text = build();
  return text;
}

}  // namespace brimlet::platform::user_agent
