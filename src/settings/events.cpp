/*
 * Turns setting changes into the "db:settings_changed" message and reads such messages back.
 * Sending goes from emit_settings_changed through its checked twin to the app handle, with op_text
 * giving the wire word for the operation. parse_settings_changed is the reverse path and accepts
 * exactly the words op_text produces, so the two must change together.
 */
#include "settings/events.h"

#include <nlohmann/json.hpp>

namespace brimlet::settings {

const char* op_text(SettingsOp op) {
  switch (op) {
    case SettingsOp::upsert: return "upsert";
    case SettingsOp::remove: return "delete";
    case SettingsOp::clear: return "clear";
  }
  // Reached only by a value outside the enumerators, which a cast can produce; it is then sent as
  // an upsert.
  return "upsert";
}

std::expected<SettingsChangedPayload, std::string> parse_settings_changed(const nlohmann::json& payload) {
  // Checks run in the order scope, key, op and stop at the first failure, so a payload with
  // several faults reports one. Members with other names are ignored.
  if (!payload.is_object()) return std::unexpected(std::string("invalid type: expected an object"));
  SettingsChangedPayload parsed;
  const auto scope = payload.find("scope");
  if (scope == payload.end()) return std::unexpected(std::string("missing field `scope`"));
  if (!scope->is_string()) return std::unexpected(std::string("invalid type for `scope`: expected a string"));
  parsed.scope = scope->get<std::string>();
  if (const auto key = payload.find("key"); key != payload.end() && !key->is_null()) {
    if (!key->is_string()) return std::unexpected(std::string("invalid type for `key`: expected a string or null"));
    parsed.key = key->get<std::string>();
  }
  const auto op = payload.find("op");
  if (op == payload.end()) return std::unexpected(std::string("missing field `op`"));
  if (!op->is_string()) return std::unexpected(std::string("invalid type for `op`: expected a string"));
  // A reference into the payload, so nothing is copied; it stays valid because the caller's object
  // outlives this call.
  const auto& text = op->get_ref<const std::string&>();
  if (text == "upsert") parsed.op = SettingsOp::upsert;
  else if (text == "delete") parsed.op = SettingsOp::remove;
  else if (text == "clear") parsed.op = SettingsOp::clear;
  else return std::unexpected("unknown variant `" + text + "`, expected one of `upsert`, `delete`, `clear`");
  return parsed;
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
