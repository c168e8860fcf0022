#pragma once
// The discovery chain: the backend's provisioning answer, the presets, autoconfiguration documents (ISP database,
// then the domain's own two locations), DNS SRV records, and the ISP database again for the MX record's domain.
// The first source that knows both servers wins. Cancellable at every step; a time budget is checked between steps.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "account/autodiscover/endpoints.h"
#include "account/autodiscover/outcome.h"
#include "error/ipc_error.h"
#include "rt/cancellation.h"

namespace brimlet::account::autodiscover {

inline constexpr std::chrono::seconds kDiscoveryBudget{20};

// What discovery reads of the backend's provisioning answer for an address.
struct AppConfigCheck {
  std::optional<std::string> server_host;
  std::optional<std::int64_t> service_port;
  std::string auth_method = "basic";  // lowercased by the backend call
  std::optional<std::string> provider_name;
  std::optional<std::string> smtp_server_address;
  std::optional<std::int64_t> smtp_port;
  std::optional<std::string> smtp_transport_security;
};

// The backend's provisioning request for an address. Empty until the backend client exists: the step then fails
// the way a failed request does, and the chain goes on.
using AppConfigLookup = std::function<asio::awaitable<std::expected<AppConfigCheck, error::IpcError>>(std::string)>;

struct DiscoveryServices {
  AppConfigLookup app_config;
  DiscoveryEndpoints endpoints;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

std::string auth_method_from_appconfig(const AppConfigCheck& check);
// The settings the provisioning answer gives; none without a server host.
std::optional<DiscoveredEmailSettings> settings_from_appconfig(const AppConfigCheck& check);

// The lowercased, trimmed text after the last "@"; none without "@" or with nothing after it.
std::optional<std::string> mail_domain_of(std::string_view email);

asio::awaitable<EmailDiscoveryOutcome> discover_inner(std::string email, rt::CancellationToken token,
                                                      std::chrono::steady_clock::time_point deadline,
                                                      const DiscoveryServices& services);

}  // namespace brimlet::account::autodiscover
