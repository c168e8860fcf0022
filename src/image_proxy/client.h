#pragma once
// The network side of remote mail images. Any host may be asked, so the client reaches public addresses only: its
// resolver drops private and local answers and the connection is pinned to the rest, its redirect rule refuses
// literal private targets, and only image answers of at most 5 MiB are taken. Behind a proxy (which resolves
// names itself) redirects are followed here instead, each hop checked before it is asked. Log lines name only
// the host.
#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "image_proxy/fetch.h"
#include "platform/http/redirect_rule.h"
#include "platform/http/transport.h"
#include "platform/net/resolver.h"
#include "rt/clock.h"

namespace brimlet::image_proxy::client {

struct SharedClient {
  std::shared_ptr<platform::http::HttpTransport> http;  // none: building it failed, every load is Upstream
  bool proxy = false;
};

struct ClientSetup {
  bool proxy = false;
  // Where names are looked up: under the untrusted filter without a proxy, for the hop checks with one.
  std::shared_ptr<const platform::net::HostResolver> dns = platform::net::system_resolver();
  // Tests only (see TransportSettings::reroute_for_tests); the program never sets it.
  std::function<platform::net::IpAddress(const platform::net::IpAddress&)> reroute_for_tests;
};

SharedClient build_client(const ClientSetup& setup);
// The process's client, built at the first call from the proxy environment.
const SharedClient& shared_client();

// Before each automatic redirect (no proxy): http(s) with a host, not a literal private host (fails marked), at
// most four redirects.
platform::http::RedirectVerdict redirect_rule(const platform::http::RedirectAttempt& attempt);
// The host as written names a local or private target (no lookup).
bool redirect_host_literal_blocked(std::string_view host);
// The URL's host for log lines; empty when it does not parse or has none.
std::string log_host(std::string_view url);
// What a Content-Type says about an answer that is not an image, without repeating the header.
std::string content_type_category(const std::optional<std::string>& content_type);

// One GET: the answer whatever its status, or Blocked (a refusal inside the client) or Upstream.
asio::awaitable<std::expected<platform::http::Response, FetchKind>> send(const SharedClient& client,
                                                                          const std::string& url,
                                                                          const std::string& host);
// The answer as Image, NotImage or Upstream.
asio::awaitable<ImageFetch> read_image(platform::http::Response& response, const std::string& host);

// The download of a target that passed the service's checks, by the client's mode.
asio::awaitable<ImageFetch> fetch(const SharedClient& client, const std::string& target,
                                  const platform::net::HostResolver& dns, rt::Clock& clock = rt::system_clock());
asio::awaitable<ImageFetch> fetch_with(const SharedClient& client, const std::string& target);
// Behind a proxy: at most five redirects, each target checked as written and by its DNS answers, the whole chain
// within 15 s.
asio::awaitable<ImageFetch> follow_redirects(const SharedClient& client, const std::string& target,
                                             const platform::net::HostResolver& dns,
                                             rt::Clock& clock = rt::system_clock());

}  // namespace brimlet::image_proxy::client
