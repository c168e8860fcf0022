#pragma once
// Built-in presets of well-known mail providers, the record every discovery step reports, and the port/security
// rules that discovery and provisioning share.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet::account::providers {

struct ProviderServer {
  std::string host;
  std::int64_t port = 0;
  std::string security;
  bool operator==(const ProviderServer&) const = default;
};

struct ProviderEntry {
  std::string id, domain;
  ProviderServer imap, smtp;
  std::string username_style;
};

// The first row whose domain pattern matches the address's domain; none without a match.
struct DiscoveredEmailSettings;
std::optional<DiscoveredEmailSettings> lookup(std::string_view email);
// Label-wise pattern match: "??" takes any two characters, "*" any label, letters compare without ASCII case.
bool domain_matches(std::string_view pattern, std::string_view domain);
// The presets document parsed into rows; an unreadable document gives an empty table (logged once).
std::vector<ProviderEntry> parse_presets(std::string_view document);
const std::vector<ProviderEntry>& provider_table();

struct DiscoveredEmailSettings {
  std::string source;
  ProviderServer imap, smtp;
  std::string username_style;
  std::string auth_method;
  std::optional<std::string> provider;
};
// Members in their fixed order: source, imap, smtp, username_style, auth_method, provider.
void to_json(nlohmann::ordered_json& out, const DiscoveredEmailSettings& settings);

}  // namespace brimlet::account::providers

namespace brimlet::account::autodiscover {

using providers::DiscoveredEmailSettings;
using providers::ProviderServer;

// "gmail" when the host is one of Gmail's IMAP hosts or a name under one of them; never a mere substring.
std::optional<std::string> provider_from_imap_host(std::string_view host);
std::string security_for_port(std::string_view kind, std::int64_t port);
std::string smtp_security_for(std::int64_t port, const std::optional<std::string>& transport_security);
std::string security_for(std::string_view kind, std::int64_t port, const std::optional<std::string>& transport_security);

}  // namespace brimlet::account::autodiscover
