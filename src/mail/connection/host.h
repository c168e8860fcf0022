#pragma once
// The one test of a server host name before anything connects to it or stores it for later connections.
//
// The resolver reads a host only up to its first NUL and an empty one as the local machine, while the TLS layer
// refuses to verify a name holding a NUL: "127.1\0x" or "" would reach a server with no host name checked against
// its certificate. Other control characters have no place in a host name either and would end up in log lines.
#include <string_view>

namespace brimlet::mail::connection {

// The VALIDATION key for a host that fails host_is_usable().
inline constexpr std::string_view kInvalidHostKey = "error.validation.invalid_host";

// Not empty, and no byte below 0x20 nor 0x7F.
inline bool host_is_usable(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

}  // namespace brimlet::mail::connection
