#pragma once
// Downloads one calendar feed. Feed URLs are typed by the user or arrive from other devices through synced
// settings, so they are untrusted: every hop's host and every address it resolves to pass the outbound address
// guard before anything connects, and the connection of a hop goes only to the addresses that were checked.
// Redirects are followed here, one fresh client per hop (nothing pooled across a fetch), never from https down
// to http. Bodies, declared, received and decompressed, stop at 16 MiB.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/net/ip_address.h"
#include "platform/net/resolver.h"
#include "subscription/address_guard.h"
#include "subscription/feed_property.h"

namespace brimlet::subscription::ics_fetcher {

inline constexpr unsigned kMaxRedirects = 5;
inline constexpr std::uint64_t kMaxFeedBytes = 16 * 1024 * 1024;
inline constexpr std::string_view kUserAgent = "Brimlet Desktop ICS Subscription/1.0";

struct FetchResult {
  std::string ics_text;
  std::optional<std::string> calname;
  std::optional<std::string> timezone;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
};

enum class FetchErrorKind {
  InvalidUrl,
  SchemeUnsupported,
  Dns,
  Http,
  ContentType,
  TooLarge,
  Redirect,
  Request,
  Decompression,
  // A hop whose host, or one of whose addresses, is local or private.
  Blocked,
};

struct FetchError {
  FetchErrorKind kind = FetchErrorKind::Request;
  std::string text;         // every kind but Http and TooLarge
  int status = 0;           // Http
  std::uint64_t bytes = 0;  // TooLarge
  std::string_view kind_name() const noexcept;
  friend bool operator==(const FetchError&, const FetchError&) = default;
};

// Present: downloaded; absent: the server answered 304 to our validators.
using FetchOutcome = std::expected<std::optional<FetchResult>, FetchError>;

// The URL reduced to what may be logged: scheme, host and port, with a short digest of the whole text so that
// lines about one feed can be matched. Paths and queries of feed URLs often carry a private token.
std::string feed_url_for_log(std::string_view url);

// The checked start of a hop: the normalised URL with its host and port, or the refusal.
struct Hop {
  std::string url;   // serialised
  std::string host;  // as the URL carries it ("[::1]" for IPv6)
  std::string scheme;
  std::uint16_t port = 0;
};
std::expected<Hop, FetchError> validate_url(std::string_view input);

// What to do with a 3xx answer: follow to the next hop, or treat the answer as final (no usable Location).
struct FollowTo {
  Hop next;
};
struct FinalAnswer {};
using RedirectStep = std::variant<FollowTo, FinalAnswer>;
// `followed`: redirects already followed before this answer.
std::expected<RedirectStep, FetchError> plan_feed_redirect(const Hop& current, int status,
                                                           const std::optional<std::string>& location,
                                                           unsigned followed);

// Whether a host text or one of the addresses it resolved to must not be contacted.
std::optional<FetchError> check_host(std::string_view host);
std::optional<FetchError> check_addresses(std::string_view host,
                                          const std::vector<platform::net::SocketAddress>& addresses);

struct FetcherSetup {
  std::shared_ptr<const platform::net::HostResolver> resolver = platform::net::system_resolver();
  // Tests only: where a checked address is really reached (a loopback server standing in for a public host).
  std::function<platform::net::IpAddress(const platform::net::IpAddress&)> reroute_for_tests;
  // Tests only: roots to trust instead of the environment's.
  std::optional<std::string> ca_file;
};

class IcsFetcher {
 public:
  IcsFetcher() = default;
  explicit IcsFetcher(FetcherSetup setup) : setup_(std::move(setup)) {}

  asio::awaitable<FetchOutcome> fetch_conditional(std::string url, std::optional<std::string> etag,
                                                  std::optional<std::string> last_modified) const;

 private:
  FetcherSetup setup_;
};

}  // namespace brimlet::subscription::ics_fetcher
