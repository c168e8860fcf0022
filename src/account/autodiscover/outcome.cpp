#include "account/autodiscover/outcome.h"

#include <nlohmann/json.hpp>

namespace brimlet::account::autodiscover {

void to_json(nlohmann::json& out, const EmailDiscoveryOutcome& outcome) {
  nlohmann::json settings(nullptr);
  if (outcome.settings) providers::to_json(settings, *outcome.settings);
  out = nlohmann::json{{"status", outcome.status}, {"settings", std::move(settings)}};
}

}  // namespace brimlet::account::autodiscover
