/*
 * Checks addresses at two moments. Before a request, guard tests scheme, host and allowlist and
 * then hands the lookup to check_dns; during the connection, the two resolver classes wrap another
 * resolver and filter or refuse its answers. Refusals before the request are SsrfReject values,
 * while those inside a connection can only be error text, which is_reject_text recognises by its
 * marker.
 */
#include "photo_cache/ssrf.h"

#include "ascii/ascii.h"
#include "logging/log.h"
#include "subscription/address_guard.h"

namespace brimlet::photo_cache::ssrf {

namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::photo_cache::ssrf";

// Applied to both the host and the list entries, so "Example.COM." and "example.com" compare
// equal.
std::string ssrf_normalise_host(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return ascii::lower(host);
}

}  // namespace

std::string_view reject_name(SsrfReject reason) noexcept {
  switch (reason) {
    case SsrfReject::NotHttps: return "NotHttps";
    case SsrfReject::NoHost: return "NoHost";
    case SsrfReject::NotAllowed: return "NotAllowed";
    case SsrfReject::PrivateIp: return "PrivateIp";
    case SsrfReject::DnsFailed: return "DnsFailed";
  }
  return "DnsFailed";
}

bool host_allowed(std::string_view host, const Allowlist& list) {
  const std::string h = ssrf_normalise_host(host);
  for (const auto& raw : list) {
    const std::string entry = ssrf_normalise_host(raw);
    if (h == entry) return true;
    // The character before the suffix must be a dot. With the entry "example.com" (11 characters),
    // "img.example.com" has '.' at index 15 - 11 - 1 = 3 and passes; "badexample.com" has 'd' at
    // index 2 and does not.
    if (h.size() > entry.size() && h.ends_with(entry) && h[h.size() - entry.size() - 1] == '.') return true;
  }
  return false;
}

asio::awaitable<std::expected<void, SsrfReject>> guard(const platform::url::Url& url, const Allowlist& list,
                                                      const platform::net::HostResolver& resolver) {
  if (url.scheme != "https") co_return std::unexpected(SsrfReject::NotHttps);
  if (!url.has_host() || url.host.empty()) co_return std::unexpected(SsrfReject::NoHost);
  // The list is checked before any lookup, so a host that is not on it causes no DNS query.
  if (!host_allowed(url.host, list)) co_return std::unexpected(SsrfReject::NotAllowed);
  auto checked = co_await check_dns(url, &subscription::ics_fetcher::is_private_or_local_ip, resolver);
  co_return checked;
}

asio::awaitable<std::expected<void, SsrfReject>> check_dns(const platform::url::Url& url, AddressPredicate blocked,
                                                          const platform::net::HostResolver& resolver) {
  if (!url.has_host() || url.host.empty()) co_return std::unexpected(SsrfReject::NoHost);
  const std::uint16_t port = url.port_or_default().value_or(443);
  auto answers = co_await resolver.resolve(url.host, port);
  // A failed lookup and an empty answer are both refused; otherwise the loop below would accept a
  // host with no addresses.
  if (!answers || answers->empty()) co_return std::unexpected(SsrfReject::DnsFailed);
  // One blocked address refuses the whole host, even when its other addresses are public.
  for (const auto& address : *answers) {
    if (blocked(address.ip)) co_return std::unexpected(SsrfReject::PrivateIp);
  }
  co_return std::expected<void, SsrfReject>{};
}

UntrustedHostResolver::UntrustedHostResolver(std::shared_ptr<const platform::net::HostResolver> inner)
    : inner_(std::move(inner)) {}

asio::awaitable<platform::net::Resolved> UntrustedHostResolver::resolve(std::string host, std::uint16_t port) const {
  auto answers = co_await inner_->resolve(host, port);
  // An ordinary lookup failure passes through without the marker, so it is not mistaken for a
  // refusal.
  if (!answers) co_return answers;
  std::vector<platform::net::SocketAddress> accepted;
  std::size_t refused = 0;
  for (const auto& address : *answers) {
    // Unlike check_dns, this drops single addresses: of three answers with one blocked, the other
    // two remain available to connect to.
    if (subscription::ics_fetcher::is_blocked_for_untrusted_url_ip(address.ip)) {
      ++refused;
    } else {
      accepted.push_back(address);
    }
  }
  if (refused > 0) {
    logging::warn(kTarget, "[ssrf] {} 의 사설/ZTNA 주소 {}건 제외 (남은 공인 {}건)", host, refused, accepted.size());
  }
  if (accepted.empty()) {
    co_return std::unexpected(std::string(kRejectMarker) + " " + host + " 가 사설/ZTNA 주소로만 해석돼 접속을 거부한다");
  }
  co_return accepted;
}

AllAcceptedResolver::AllAcceptedResolver(AddressPredicate blocked,
                                         std::shared_ptr<const platform::net::HostResolver> inner)
    : blocked_(blocked), inner_(std::move(inner)) {}

asio::awaitable<platform::net::Resolved> AllAcceptedResolver::resolve(std::string host, std::uint16_t port) const {
  auto answers = co_await inner_->resolve(host, port);
  if (!answers) co_return answers;
  // All or nothing, as in check_dns: one blocked answer fails the lookup, and otherwise the list
  // is returned unchanged.
  for (const auto& address : *answers) {
    if (blocked_(address.ip)) {
      co_return std::unexpected(std::string(kRejectMarker) + " " + host + " " + std::string(reject_name(SsrfReject::PrivateIp)));
    }
  }
  co_return answers;
}

// Looks anywhere in the text, because outer errors may put their own words before the marker.
bool is_reject_text(std::string_view text) noexcept { return text.find(kRejectMarker) != std::string_view::npos; }

}  // namespace brimlet::photo_cache::ssrf
