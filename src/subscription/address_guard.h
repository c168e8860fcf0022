#pragma once
// Which hosts and addresses a request to a URL we do not trust must never reach: the local machine, private and
// link-local networks, unspecified, multicast and reserved addresses. Pure and total, safe from any thread; name
// resolution, ports and what to do about a refusal belong to the callers (feeds, remote images, photos, avatars).
#include <string_view>

#include "platform/net/ip_address.h"

namespace brimlet::subscription::ics_fetcher {

using IpAddress = platform::net::IpAddress;

// Loopback, private, link-local, unspecified, multicast, reserved and benchmarking addresses, and the IPv6 blocks
// set aside for a site's or an operator's own use. IPv6 forms that carry an IPv4 address which the network
// delivers to (mapped, translated, compatible, NAT64, 6to4, Teredo) are judged by that address.
bool is_private_or_local_ip(const IpAddress& ip);
// The above plus the shared address space 100.64.0.0/10, where zero-trust network clients sit: the test for every
// address an untrusted host name resolves to.
bool is_blocked_for_untrusted_url_ip(const IpAddress& ip);
// A host text as a URL carries it: localhost names and literal addresses the first predicate refuses (also the
// lenient four-part decimal form such as 127.000.000.001). Any other name is judged only after resolution.
bool is_private_or_local(std::string_view host);

}  // namespace brimlet::subscription::ics_fetcher
