#pragma once
// One profile photo or logo over HTTPS, classified. The client connects only to addresses the narrow predicate
// accepts (pinned per request, so a name that answers differently at connect time cannot reach the local
// network), follows at most four redirects and only to allowlisted https hosts, and sends the logo service's
// access header to the logo origin alone. Log lines carry the URL only redacted.
#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "photo_cache/allowlist.h"
#include "platform/http/redirect_rule.h"
#include "platform/http/transport.h"
#include "platform/net/resolver.h"

namespace brimlet::photo_cache::client {

enum class OutcomeKind { Fresh, NotModified, NotFound, Transient };

struct FetchOutcome {
  OutcomeKind kind = OutcomeKind::Transient;
  std::string bytes;  // Fresh: 1 to 5,242,880 bytes
  std::optional<std::string> mime_type;
  std::optional<std::string> etag;
};

inline constexpr std::size_t kMaxPhotoBytes = 5'242'880;

struct ClientSetup {
  std::shared_ptr<const Allowlist> allowlist = allowlist_hosts();
  std::string logo_base = platform::http::backend_endpoints().logo_base;
  std::string logo_key = platform::http::logo_access_key();
  std::shared_ptr<const platform::net::HostResolver> dns = platform::net::system_resolver();
  // Tests only (see TransportSettings::reroute_for_tests); the program never sets it.
  std::function<platform::net::IpAddress(const platform::net::IpAddress&)> reroute_for_tests;
};

class PhotoClient {
 public:
  explicit PhotoClient(ClientSetup setup);
  asio::awaitable<FetchOutcome> fetch(std::string url, std::optional<std::string> etag) const;

 private:
  ClientSetup setup_;
  std::string logo_host_;
  std::shared_ptr<platform::http::HttpTransport> http_;
};

// The process's client, built at the first call.
const PhotoClient& shared_client();
asio::awaitable<FetchOutcome> fetch(std::string url, std::optional<std::string> etag);

// Before each redirect: https, a host, not local or private as written, on the list, at most four redirects.
platform::http::RedirectVerdict redirect_rule(const platform::http::RedirectAttempt& attempt, const Allowlist& list);

}  // namespace brimlet::photo_cache::client
