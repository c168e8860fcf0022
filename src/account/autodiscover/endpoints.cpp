/*
 * Builds the discovery endpoints from defaults and environment overrides, and fills the domain
 * into URL templates.
 */
#include "account/autodiscover/endpoints.h"

#include "platform/environment.h"
#include "platform/user_agent.h"

namespace brimlet::account::autodiscover {

DiscoveryEndpoints endpoints_from_environment() {
  DiscoveryEndpoints out;
  if (auto v = platform::env_value("BRIMLET_ISPDB_URL")) out.ispdb_base = *v;
  if (auto v = platform::env_value("BRIMLET_AUTOCONFIG_HOST_URL")) out.autoconfig_host_url = *v;
  if (auto v = platform::env_value("BRIMLET_AUTOCONFIG_WELL_KNOWN_URL")) out.well_known_url = *v;
  if (auto v = platform::env_value("BRIMLET_DISCOVERY_DNS_SERVERS")) out.dns_servers = *v;
  // Assigned even when unset: none is a meaningful value here, unlike for the overrides above.
  out.ca_file = platform::env_value("SSL_CERT_FILE");
  out.user_agent = platform::user_agent::user_agent();
  return out;
}

// Built on first use; later changes to the environment have no effect, and the reference stays
// valid until process exit.
const DiscoveryEndpoints& process_endpoints() {
  static const DiscoveryEndpoints endpoints = endpoints_from_environment();
  return endpoints;
}

std::string expand_domain(std::string_view url_template, std::string_view domain) {
  std::string out;
  constexpr std::string_view kPlaceholder = "{domain}";
  while (true) {
    auto at = url_template.find(kPlaceholder);
    // With no placeholder left, at is npos and this appends the whole rest. Inserted domains are
    // not searched again, so the loop ends.
    out.append(url_template.substr(0, at));
    if (at == std::string_view::npos) return out;
    out.append(domain);
    url_template.remove_prefix(at + kPlaceholder.size());
  }
}

}  // namespace brimlet::account::autodiscover
