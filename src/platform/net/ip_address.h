#pragma once
// One IPv4 or IPv6 address, without zone: the value the address checks judge and the resolver hands out.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brimlet::platform::net {

// IPv4 holds its four octets in the first four places.
struct IpAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> octets{};

  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IpAddress from_v6(const std::array<std::uint8_t, 16>& bytes);
  // Strict textual forms only: dotted quad without leading zeros, or IPv6 text without brackets or zone.
  static std::optional<IpAddress> parse(std::string_view text);
  // "10.0.0.1", "::1" (no brackets).
  std::string to_string() const;
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

}  // namespace brimlet::platform::net
