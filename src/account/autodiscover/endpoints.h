#pragma once
// Where discovery looks: the public ISP database, the two locations of a domain's own autoconfiguration document,
// the name servers and the trusted roots. Production values are the constants below; tests point them at loopback
// servers through the environment (read once) or by building the struct themselves.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace brimlet::account::autodiscover {

struct DiscoveryEndpoints {
  // Base of the public ISP database; "/v1.1/<domain>" is appended.
  std::string ispdb_base = "https://autoconfig.thunderbird.net";
  // URL templates of a domain's own document; "{domain}" is replaced by the mail domain.
  std::string autoconfig_host_url = "https://autoconfig.{domain}/mail/config-v1.1.xml";
  std::string well_known_url = "https://{domain}/.well-known/autoconfig/mail/config-v1.1.xml";
  // Name servers as "host:port,..." for c-ares; empty uses the system resolver configuration.
  std::string dns_servers;
  // Trusted roots for the document requests; none uses the library's system bundle. Filled from SSL_CERT_FILE so
  // that libcurl trusts what OpenSSL's default verify paths trust.
  std::optional<std::string> ca_file;
  std::string user_agent;
  std::chrono::milliseconds request_limit{5000};
  std::chrono::milliseconds dns_attempt_limit{2000};
  std::chrono::milliseconds dns_lookup_limit{5000};
};

// The production values, with the test overrides BRIMLET_ISPDB_URL, BRIMLET_AUTOCONFIG_HOST_URL,
// BRIMLET_AUTOCONFIG_WELL_KNOWN_URL and BRIMLET_DISCOVERY_DNS_SERVERS applied when set. Read once per process.
const DiscoveryEndpoints& process_endpoints();
DiscoveryEndpoints endpoints_from_environment();

// "{domain}" in the template replaced by the domain.
std::string expand_domain(std::string_view url_template, std::string_view domain);

}  // namespace brimlet::account::autodiscover
