#pragma once
// "db:settings_changed": every write of a setting is announced to all windows with {"scope", "key", "op"}.
#include <expected>
#include <optional>
#include <string>

#include "platform/app_handle.h"

namespace brimlet::settings {

enum class SettingsOp { upsert, remove, clear };
const char* op_text(SettingsOp op);

// The event's payload as its listeners read it: a missing `key` is null like a null one.
struct SettingsChangedPayload {
  std::string scope;
  std::optional<std::string> key;
  SettingsOp op = SettingsOp::upsert;
};
// Fails, saying why, for anything but an object with a text `scope`, a text or null `key` and a known `op`.
std::expected<SettingsChangedPayload, std::string> parse_settings_changed(const nlohmann::json& payload);

// Broadcasts the event; a failure to emit is dropped.
void emit_settings_changed(const platform::AppHandle& app, const std::string& scope, std::optional<std::string> key,
                           SettingsOp op);
// The same, answering the failure for callers that log it.
std::expected<void, std::string> emit_settings_changed_checked(const platform::AppHandle& app, const std::string& scope,
                                                               std::optional<std::string> key, SettingsOp op);

}  // namespace brimlet::settings
