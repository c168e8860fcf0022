#pragma once
// The result of one discovery: a status and, with "found", the settings.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

#include "account/providers.h"

namespace brimlet::account::autodiscover {

struct EmailDiscoveryOutcome {
  // "found", "not_found", "cancelled", "policy_denied_domain" or "policy_denied_host".
  std::string status;
  std::optional<DiscoveredEmailSettings> settings;

  static EmailDiscoveryOutcome found(DiscoveredEmailSettings settings) { return {"found", std::move(settings)}; }
  static EmailDiscoveryOutcome not_found() { return {"not_found", std::nullopt}; }
  static EmailDiscoveryOutcome cancelled() { return {"cancelled", std::nullopt}; }
  static EmailDiscoveryOutcome with_status(std::string status) { return {std::move(status), std::nullopt}; }
};

// {"status", "settings"} in that order; settings is null unless found.
void to_json(nlohmann::ordered_json& out, const EmailDiscoveryOutcome& outcome);

}  // namespace brimlet::account::autodiscover
