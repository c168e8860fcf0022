/*
 * Builds the JSON of an outcome with a fixed key order, leaving the settings object to the
 * providers' serialiser and writing both keys in every case.
 */
#include "account/autodiscover/outcome.h"

#include <nlohmann/json.hpp>

namespace brimlet::account::autodiscover {

void to_json(nlohmann::ordered_json& out, const EmailDiscoveryOutcome& outcome) {
  nlohmann::ordered_json settings(nullptr);
  if (outcome.settings) providers::to_json(settings, *outcome.settings);
  out = nlohmann::ordered_json::object();
  out["status"] = outcome.status;
  out["settings"] = std::move(settings);
}

}  // namespace brimlet::account::autodiscover
