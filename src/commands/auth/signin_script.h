#pragma once
// The script the sign-in window runs in every page it loads: it reports to the loopback listener (token
// hand-over, cancellation, address block, diagnostics) and sends new-window links to the desktop's browser.
#include <cstdint>
#include <string>
#include <string_view>

namespace brimlet::commands::auth {

// The script with the listener's port and the flow's secret in place.
std::string injected_signin_script(std::uint16_t port, std::string_view secret);

}  // namespace brimlet::commands::auth
