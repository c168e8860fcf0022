#pragma once
// The checks before a request to a URL that came from outside (a photo or logo URL from the web UI, a photo in an
// imported vCard, a calendar attachment, a remote image in a mail): scheme, allowlist, and the addresses the host
// resolves to. The resolver below is the same check inside a client's connection, so that a name which answers
// differently at connect time still cannot reach a refused address.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "photo_cache/allowlist.h"
#include "platform/net/resolver.h"
#include "platform/url/url.h"

namespace brimlet::photo_cache::ssrf {

enum class SsrfReject { NotHttps, NoHost, NotAllowed, PrivateIp, DnsFailed };

// The variant's name ("PrivateIp"), which error details and log lines carry.
std::string_view reject_name(SsrfReject reason) noexcept;

// The marker a refusal made inside an HTTP client (its resolver, its redirect rule) starts its error text with.
inline constexpr std::string_view kRejectMarker = "[ssrf-reject]";

// True when the address must not be contacted.
using AddressPredicate = bool (*)(const platform::net::IpAddress&);

// The host (trailing dots dropped, ASCII lower-cased) equals an entry or is a subdomain of one.
bool host_allowed(std::string_view host, const Allowlist& list);

// https, a host, on the list, and every address of the host accepted by `is_private_or_local_ip`.
asio::awaitable<std::expected<void, SsrfReject>> guard(
    const platform::url::Url& url, const Allowlist& list,
    const platform::net::HostResolver& resolver = *platform::net::system_resolver());

// Every address the host resolves to (at the URL's port, else the scheme's, else 443) accepted by `blocked`.
asio::awaitable<std::expected<void, SsrfReject>> check_dns(
    const platform::url::Url& url, AddressPredicate blocked,
    const platform::net::HostResolver& resolver = *platform::net::system_resolver());

// A resolver for clients that fetch untrusted URLs: the answers `is_blocked_for_untrusted_url_ip` refuses are
// dropped (with a warning); when none is left, the lookup fails with an error that starts with kRejectMarker.
class UntrustedHostResolver final : public platform::net::HostResolver {
 public:
  explicit UntrustedHostResolver(
      std::shared_ptr<const platform::net::HostResolver> inner = platform::net::system_resolver());
  asio::awaitable<platform::net::Resolved> resolve(std::string host, std::uint16_t port) const override;

 private:
  std::shared_ptr<const platform::net::HostResolver> inner_;
};

// A resolver for the photo client: the lookup fails (marked) unless every answer passes `blocked`, the guard's own
// rule, so that the addresses connected to are the ones the guard would accept at that moment.
class AllAcceptedResolver final : public platform::net::HostResolver {
 public:
  AllAcceptedResolver(AddressPredicate blocked,
                      std::shared_ptr<const platform::net::HostResolver> inner = platform::net::system_resolver());
  asio::awaitable<platform::net::Resolved> resolve(std::string host, std::uint16_t port) const override;

 private:
  AddressPredicate blocked_;
  std::shared_ptr<const platform::net::HostResolver> inner_;
};

// Whether an error text (with its chain of causes rendered into it) holds the marker of a refusal.
bool is_reject_text(std::string_view text) noexcept;

}  // namespace brimlet::photo_cache::ssrf
