#pragma once
// Name resolution as an interface, so that a client can be handed a resolver that filters what it returns and
// tests can script the answers. The system resolver calls getaddrinfo on the blocking pool: a slow resolver
// never stalls a runtime worker.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/ip_address.h"

namespace brimlet::platform::net {

struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

using Resolved = std::expected<std::vector<SocketAddress>, std::string>;

class HostResolver {
 public:
  virtual ~HostResolver() = default;
  // `host` as a URL carries it: a name, a dotted IPv4 literal, or an IPv6 literal in brackets. A literal answers
  // itself without a query. The answers keep the resolver's order; an empty list is never a success.
  virtual asio::awaitable<Resolved> resolve(std::string host, std::uint16_t port) const = 0;
};

// The operating system's resolver (shared, stateless).
const std::shared_ptr<const HostResolver>& system_resolver();

// The literal's own address when `host` is one ("[::1]", "10.0.0.1"), else none.
std::optional<IpAddress> literal_address(std::string_view host);

}  // namespace brimlet::platform::net
