#pragma once
// The redirect rules of document requests: few hops, HTTPS only, and never onto a private or local address.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brimlet::account::autodiscover {

// The refusal message for following a redirect to `target` after `urls_requested` URLs (the one that answered
// with the redirect included); none when it may be followed.
std::optional<std::string> redirect_refusal(std::size_t urls_requested, std::string_view target);

// Whether the host (surrounding brackets allowed) is a literal IP address in a private, loopback, link-local or
// unspecified range. Host names are not resolved and answer false.
bool is_private_or_local_address(std::string_view host);

}  // namespace brimlet::account::autodiscover
