/*
 * Reads single members out of an entry's raw JSON and writes the whole entry out as ordered JSON;
 * the readers give nullopt for a missing key, an unfit type or a raw value that is not an object,
 * so callers can put their own default in its place.
 */
#include "appconfig/models.h"

namespace brimlet::appconfig::models {

std::optional<bool> AppConfig::field_bool(std::string_view key) const {
  if (!raw.is_object()) return std::nullopt;
  auto it = raw.find(key);
  if (it == raw.end()) return std::nullopt;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_string()) {
    const auto& text = it->get_ref<const std::string&>();
    // The match is exact: "TRUE" and "yes" read as false, not as undecided.
    return text == "true" || text == "1";
  }
  return std::nullopt;
}

std::optional<std::string> AppConfig::field_str(std::string_view key) const {
  if (!raw.is_object()) return std::nullopt;
  auto it = raw.find(key);
  if (it == raw.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

nlohmann::ordered_json to_json(const AppConfig& c) {
  // Absent optionals are written as null, so the object has the same keys for every entry.
  auto opt = [](const auto& v) -> nlohmann::ordered_json {
    if (v) return *v;
    return nullptr;
  };
  nlohmann::ordered_json out;
  out["id"] = c.id;
  out["email"] = c.email;
  out["appconfig_id"] = c.appconfig_id;
  out["workspace_id"] = opt(c.workspace_id);
  out["is_applied"] = c.is_applied;
  out["app_authentication_method"] = opt(c.app_authentication_method);
  out["app_email_service_provider"] = opt(c.app_email_service_provider);
  out["app_service_hosts"] = opt(c.app_service_hosts);
  out["app_service_port"] = opt(c.app_service_port);
  out["app_enterprise_server_addr"] = opt(c.app_enterprise_server_addr);
  out["user_signature"] = opt(c.user_signature);
  out["fetched_at"] = c.fetched_at;
  // Text is the bridge between the two JSON types; a null raw is dumped as "null" and parsed back
  // to null.
  out["raw"] = nlohmann::ordered_json::parse(c.raw.dump());
  return out;
}

}  // namespace brimlet::appconfig::models
