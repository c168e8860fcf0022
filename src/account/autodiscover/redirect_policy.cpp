/*
 * Decides whether a redirect may be followed. redirect_refusal checks the hop count first, then
 * has libcurl split the target and tests its scheme and host; the first rule that fails supplies
 * the message. Addresses are judged by their parsed bytes, so different spellings of one IPv6
 * address get the same answer.
 */
#include "account/autodiscover/redirect_policy.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <array>
#include <cstdint>
#include <memory>

namespace brimlet::account::autodiscover {
namespace {

bool private_v4(const std::uint8_t* a) {
  if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) return true;
  // The mask covers 172.16 to 172.31: 20 is 0x14 and masks to 16, while 32 is 0x20 and does not
  // match.
  return a[0] == 10 || a[0] == 127 || (a[0] == 169 && a[1] == 254) || (a[0] == 172 && (a[1] & 0xf0) == 16) ||
         (a[0] == 192 && a[1] == 168);
}

struct UrlParts {
  std::string scheme;
  std::string host;
};

std::optional<UrlParts> split_url(std::string_view target) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url) return std::nullopt;
  std::string text(target);
  // The flag lets schemes unknown to libcurl parse, so the caller's scheme test judges them. The
  // handle holds no base URL, so a relative target fails here.
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  UrlParts out;
  char* part = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
    out.scheme = part;
    curl_free(part);
  }
  part = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    out.host = part;
    curl_free(part);
  }
  return out;
}

}  // namespace

bool is_private_or_local_address(std::string_view host) {
  // libcurl returns an IPv6 host in brackets, which inet_pton does not accept.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string text(host);
  std::array<std::uint8_t, 16> bytes{};
  if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) return private_v4(bytes.data());
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return false;
  static constexpr std::array<std::uint8_t, 16> kUnspecified{};
  static constexpr std::array<std::uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (bytes == kUnspecified || bytes == kLoopback) return true;
  if ((bytes[0] & 0xfe) == 0xfc) return true;                      // fc00::/7
  if (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80) return true;  // fe80::/10
  // An IPv4 address written in IPv6 form (::ffff:a.b.c.d) reaches the same IPv4 host.
  static constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin())) return private_v4(bytes.data() + 12);
  return false;
}

std::optional<std::string> redirect_refusal(std::size_t urls_requested, std::string_view target) {
  // The first URL counts too, so two redirects can be followed and a third is refused.
  if (urls_requested >= 3) return "redirect 횟수 초과";
  auto parts = split_url(target);
  if (!parts || parts->scheme != "https") return "https 전용 — 다운그레이드 차단";
  if (!parts->host.empty() && is_private_or_local_address(parts->host)) return "사설/루프백 주소 리다이렉트 차단";
  return std::nullopt;
}

}  // namespace brimlet::account::autodiscover
