#include "platform/net/resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "rt/blocking.h"

namespace brimlet::platform::net {

namespace {

Resolved net_getaddrinfo(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return std::unexpected(std::string("name lookup failed: ") + ::gai_strerror(rc));
  std::vector<SocketAddress> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&sa->sin_addr);
      out.push_back({IpAddress::v4(b[0], b[1], b[2], b[3]), port});
    } else if (ai->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      std::array<std::uint8_t, 16> bytes{};
      std::memcpy(bytes.data(), &sa->sin6_addr, 16);
      out.push_back({IpAddress::from_v6(bytes), port});
    }
  }
  ::freeaddrinfo(list);
  if (out.empty()) return std::unexpected(std::string("name lookup gave no address"));
  return out;
}

class SystemResolver final : public HostResolver {
 public:
  asio::awaitable<Resolved> resolve(std::string host, std::uint16_t port) const override {
    if (auto literal = literal_address(host)) co_return std::vector<SocketAddress>{{*literal, port}};
    if (host.empty() || host.find('\0') != std::string::npos) co_return std::unexpected(std::string("no host"));
    auto work = [host, port] { return net_getaddrinfo(host, port); };
    auto answer = co_await rt::spawn_blocking(std::move(work));
    co_return answer;
  }
};

}  // namespace

std::optional<IpAddress> literal_address(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto ip = IpAddress::parse(host.substr(1, host.size() - 2));
    if (ip && ip->v6) return ip;
    return std::nullopt;
  }
  auto ip = IpAddress::parse(host);
  if (ip && !ip->v6) return ip;
  return std::nullopt;
}

const std::shared_ptr<const HostResolver>& system_resolver() {
  static const std::shared_ptr<const HostResolver> resolver = std::make_shared<SystemResolver>();
  return resolver;
}

}  // namespace brimlet::platform::net
