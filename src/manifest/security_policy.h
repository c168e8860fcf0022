#pragma once
// The web UI's content-security policy: the release build's policy, the development build's, and the header of one
// served page (the policy with the page's script hashes in script-src; style-src is kept exactly as written).
#include <span>
#include <string>
#include <string_view>

namespace brimlet::manifest {

// frame-src allows HTTPS pages on every subdomain of this domain.
std::string production_policy(std::string_view service_domain);
std::string development_policy(std::string_view service_domain);
// The policy this build serves (the development one only in a development build).
std::string active_policy();

// The Content-Security-Policy header of an HTML page whose hash sources are `script_hashes`.
std::string page_policy_header(std::string_view policy, std::span<const std::string_view> script_hashes);

}  // namespace brimlet::manifest
