#include "platform/net/ip_address.h"

#include <arpa/inet.h>

namespace brimlet::platform::net {

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress ip;
  ip.octets[0] = a;
  ip.octets[1] = b;
  ip.octets[2] = c;
  ip.octets[3] = d;
  return ip;
}

IpAddress IpAddress::from_v6(const std::array<std::uint8_t, 16>& bytes) {
  IpAddress ip;
  ip.v6 = true;
  ip.octets = bytes;
  return ip;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  const std::string z(text);
  if (z.find('\0') != std::string::npos) return std::nullopt;
  if (z.find(':') == std::string::npos) {
    unsigned char v4[4];
    if (inet_pton(AF_INET, z.c_str(), v4) != 1) return std::nullopt;
    return IpAddress::v4(v4[0], v4[1], v4[2], v4[3]);
  }
  std::array<std::uint8_t, 16> v6{};
  if (inet_pton(AF_INET6, z.c_str(), v6.data()) != 1) return std::nullopt;
  return IpAddress::from_v6(v6);
}

std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, octets.data(), buf, sizeof buf);
  return buf;
}

}  // namespace brimlet::platform::net
