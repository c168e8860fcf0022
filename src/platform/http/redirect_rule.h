#pragma once
// A caller's say over each redirect: follow it, stop and hand back the redirect answer, or fail the request with
// an error text of the caller's.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace brimlet::platform::http {

enum class RedirectAction { follow, stop, fail };

struct RedirectVerdict {
  RedirectAction action = RedirectAction::stop;
  std::string error;  // the request's error text with `fail`
};

struct RedirectAttempt {
  std::string_view target;  // absolute, as the web view would read it; empty when the Location does not resolve
  int status = 0;
  std::size_t visited = 0;  // URLs requested so far, the first included
};

using RedirectRule = std::function<RedirectVerdict(const RedirectAttempt&)>;

// A refusal by the address pin (a socket to an address the resolver did not give) starts with this marker, the
// one the outbound guard's refusals carry.
inline constexpr std::string_view kAddressRefusedMarker = "[ssrf-reject]";

}  // namespace brimlet::platform::http
