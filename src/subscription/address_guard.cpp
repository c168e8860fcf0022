#include "subscription/address_guard.h"

#include <initializer_list>
#include <string>
#include <vector>

#include "ascii/ascii.h"

namespace brimlet::subscription::ics_fetcher {

namespace {

using V4 = std::array<std::uint8_t, 4>;

V4 guard_v4_of(const IpAddress& ip) { return {ip.octets[0], ip.octets[1], ip.octets[2], ip.octets[3]}; }

bool guard_v4_private(const V4& o) {
  if (o[0] == 0) return true;                                          // this network
  if (o[0] >= 224) return true;                                        // multicast, reserved, broadcast
  if (o[0] == 192 && o[1] == 0 && o[2] == 0) return true;              // IETF protocol assignments
  if (o[0] == 10) return true;                                         // private
  if (o[0] == 127) return true;                                        // loopback
  if (o[0] == 192 && o[1] == 168) return true;                         // private
  if (o[0] == 172 && o[1] >= 16 && o[1] <= 31) return true;            // private
  if (o[0] == 169 && o[1] == 254) return true;                         // link-local (cloud metadata)
  if (o[0] == 198 && (o[1] == 18 || o[1] == 19)) return true;          // benchmarking, routed inside labs
  return false;
}

bool guard_v4_shared_space(const V4& o) { return o[0] == 100 && o[1] >= 64 && o[1] <= 127; }

bool guard_zero(const std::array<std::uint8_t, 16>& b, int from, int to) {
  for (int i = from; i < to; ++i) {
    if (b[static_cast<std::size_t>(i)] != 0) return false;
  }
  return true;
}

// The IPv4 addresses an IPv6 address delivers to: a packet to any of these forms ends up at the embedded IPv4
// host (mapped and compatible on the local stack, translated and NAT64 through a translator, 6to4 and Teredo
// through a relay).
std::vector<V4> guard_embedded_v4(const std::array<std::uint8_t, 16>& b) {
  std::vector<V4> out;
  auto tail = [&] { return V4{b[12], b[13], b[14], b[15]}; };
  if (guard_zero(b, 0, 10) && b[10] == 0xff && b[11] == 0xff) out.push_back(tail());  // ::ffff:a.b.c.d
  // ::ffff:0:a.b.c.d, the IPv4-translated form of stateless translators.
  if (guard_zero(b, 0, 8) && b[8] == 0xff && b[9] == 0xff && b[10] == 0 && b[11] == 0) out.push_back(tail());
  // ::a.b.c.d; the rest of ::/96 below 1.0.0.0 (::2 and so on) delivers nowhere and is left alone.
  if (guard_zero(b, 0, 12) && b[12] != 0) out.push_back(tail());
  // 64:ff9b::/96, the well-known NAT64 prefix.
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && guard_zero(b, 4, 12)) out.push_back(tail());
  // 64:ff9b:1::/48, local-use NAT64, read the way its translators are deployed: a /96 with the address last.
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && b[4] == 0x00 && b[5] == 0x01) out.push_back(tail());
  if (b[0] == 0x20 && b[1] == 0x02) out.push_back(V4{b[2], b[3], b[4], b[5]});  // 2002:a.b.c.d::/48, 6to4
  // 2001::/32, Teredo: the relay forwards to the client's address, stored bit-inverted in the last 32 bits.
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0) {
    out.push_back(V4{static_cast<std::uint8_t>(~b[12]), static_cast<std::uint8_t>(~b[13]),
                     static_cast<std::uint8_t>(~b[14]), static_cast<std::uint8_t>(~b[15])});
  }
  return out;
}

bool guard_prefix(const std::array<std::uint8_t, 16>& b, std::initializer_list<std::uint8_t> head) {
  std::size_t i = 0;
  for (std::uint8_t byte : head) {
    if (b[i++] != byte) return false;
  }
  return true;
}

// Blocks that are not globally reachable and reach into an operator's or a site's own network rather than the
// Internet. The documentation prefixes stay allowed, as the IPv4 documentation ranges do: nothing routes them.
bool guard_v6_special_block(const std::array<std::uint8_t, 16>& b) {
  if (b[0] == 0xff) return true;                                                  // ff00::/8, multicast
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return true;                         // fec0::/10, old site-local
  if (guard_prefix(b, {0x01, 0x00, 0, 0, 0, 0, 0}) && b[7] <= 1) return true;     // 100::/64 discard, 100:0:0:1::/64
  if (guard_prefix(b, {0x20, 0x01, 0x00, 0x02, 0x00, 0x00})) return true;         // 2001:2::/48, benchmarking
  if (guard_prefix(b, {0x20, 0x01, 0x00}) && (b[3] & 0xf0) == 0x10) return true;  // 2001:10::/28, old ORCHID
  if (guard_prefix(b, {0x5f, 0x00})) return true;                                 // 5f00::/16, SRv6 segment ids
  return false;
}

bool guard_v6_private(const std::array<std::uint8_t, 16>& b) {
  if (guard_zero(b, 0, 15) && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
  for (const auto& v4 : guard_embedded_v4(b)) {
    if (guard_v4_private(v4)) return true;
  }
  const unsigned first = (static_cast<unsigned>(b[0]) << 8) | b[1];
  if ((first & 0xfe00) == 0xfc00) return true;  // unique local
  if ((first & 0xffc0) == 0xfe80) return true;  // link-local
  return guard_v6_special_block(b);
}

// Four "."-separated decimal parts of 0 to 255, leading zeros and one leading "+" allowed: literals the strict
// parser refuses but some resolvers still read as an address.
std::optional<V4> guard_lenient_dotted(std::string_view text) {
  V4 out{};
  std::size_t part = 0;
  std::size_t pos = 0;
  while (true) {
    if (part == 4) return std::nullopt;
    const std::size_t dot = text.find('.', pos);
    std::string_view piece = text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 255) return std::nullopt;
    }
    out[part++] = static_cast<std::uint8_t>(value);
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  if (part != 4) return std::nullopt;
  return out;
}

}  // namespace

bool is_private_or_local_ip(const IpAddress& ip) {
  return ip.v6 ? guard_v6_private(ip.octets) : guard_v4_private(guard_v4_of(ip));
}

bool is_blocked_for_untrusted_url_ip(const IpAddress& ip) {
  if (is_private_or_local_ip(ip)) return true;
  if (!ip.v6) return guard_v4_shared_space(guard_v4_of(ip));
  for (const auto& v4 : guard_embedded_v4(ip.octets)) {
    if (guard_v4_shared_space(v4)) return true;
  }
  return false;
}

bool is_private_or_local(std::string_view host) {
  const std::string lower = ascii::lower(host);
  std::string_view rest = lower;
  if (rest == "localhost") return true;
  if (rest.size() > 9 && rest.ends_with(".localhost")) return true;
  if (rest.size() >= 2 && rest.front() == '[' && rest.back() == ']') rest = rest.substr(1, rest.size() - 2);
  if (auto ip = IpAddress::parse(rest)) {
    if (is_private_or_local_ip(*ip)) return true;
  }
  if (auto v4 = guard_lenient_dotted(rest)) return guard_v4_private(*v4);
  return false;
}

}  // namespace brimlet::subscription::ics_fetcher
