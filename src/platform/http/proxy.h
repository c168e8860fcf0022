#pragma once
// Whether a request would go through a proxy, read the way the transport's library reads the environment:
// http_proxy (lower case only, as the library does) for http, https_proxy or HTTPS_PROXY for https, then
// all_proxy or ALL_PROXY; no_proxy or NO_PROXY ("*", or hosts and domains separated by commas) exempts a host.
// The operating system's own proxy settings are not read on Linux, where the environment is the system's way.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brimlet::platform::http {

using ProxyEnv = std::function<std::optional<std::string>(const char* name)>;

bool uses_proxy(std::string_view scheme, std::string_view host, const ProxyEnv& env);

// The probe of the general rules: an http and an https URL under the reserved ".invalid" domain.
bool proxy_in_use(const ProxyEnv& env);
bool proxy_in_use();  // the process environment

}  // namespace brimlet::platform::http
