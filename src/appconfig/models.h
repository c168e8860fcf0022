#pragma once
// One stored provisioning configuration entry of an address, as every other part of the program sees it. Not the
// program's own configuration file (config::AppConfig).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brimlet::appconfig::models {

struct AppConfig {
  std::string id;
  std::string email;
  std::int64_t appconfig_id = 0;
  std::optional<std::int64_t> workspace_id;
  bool is_applied = false;
  std::optional<std::string> app_authentication_method;
  std::optional<std::string> app_email_service_provider;
  std::optional<std::string> app_service_hosts;
  std::optional<std::int64_t> app_service_port;
  std::optional<std::string> app_enterprise_server_addr;
  std::optional<std::string> user_signature;
  std::string fetched_at;
  nlohmann::json raw;  // the entry; null when the stored text does not parse

  // JSON true/false, or the exact texts "true"/"1" (true) and any other text (false); other types undecided.
  std::optional<bool> field_bool(std::string_view key) const;
  // The member's text when it is a JSON string.
  std::optional<std::string> field_str(std::string_view key) const;
};

// The object the commands answer: keys in the stored column order, "raw" last.
nlohmann::ordered_json to_json(const AppConfig& config);

}  // namespace brimlet::appconfig::models
