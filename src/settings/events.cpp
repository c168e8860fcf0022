#include "settings/events.h"

#include <nlohmann/json.hpp>

namespace brimlet::settings {

const char* op_text(SettingsOp op) {
  switch (op) {
    case SettingsOp::upsert: return "upsert";
    case SettingsOp::remove: return "delete";
    case SettingsOp::clear: return "clear";
  }
  return "upsert";
}

std::expected<void, std::string> emit_settings_changed_checked(const platform::AppHandle& app, const std::string& scope,
                                                               std::optional<std::string> key, SettingsOp op) {
  // Members in this order: scope, key (null for a clear, never left out), op.
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["scope"] = scope;
  payload["key"] = key ? nlohmann::ordered_json(*key) : nlohmann::ordered_json(nullptr);
  payload["op"] = op_text(op);
  return app.emit_all("db:settings_changed", payload);
}

void emit_settings_changed(const platform::AppHandle& app, const std::string& scope, std::optional<std::string> key,
                           SettingsOp op) {
  (void)emit_settings_changed_checked(app, scope, std::move(key), op);
}

}  // namespace brimlet::settings
