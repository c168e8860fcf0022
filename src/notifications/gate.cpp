/*
 * Decides whether a notice may be shown by reading two settings from the repository, the global
 * switch and the one the caller names, and allowing it unless either holds a JSON false. Both are
 * read even when the first is off, so the debug line can show both values.
 */
#include "notifications/gate.h"

#include <nlohmann/json.hpp>

#include <optional>

#include "logging/log.h"
#include "settings/repo.h"

namespace brimlet::notifications {
namespace {

constexpr std::string_view kGateTarget = "brimlet_desktop_lib::notifications::gate";

// The value as the log shows it: Some(Bool(false)), Some(String("false")), None.
std::string gate_value_text(const std::optional<nlohmann::json>& value) {
  if (!value) return "None";
  if (value->is_boolean()) return value->get<bool>() ? "Some(Bool(true))" : "Some(Bool(false))";
  if (value->is_string()) return "Some(String(" + value->dump() + "))";
  return "Some(" + value->dump() + ")";
}

bool switched_off(const std::optional<nlohmann::json>& value) {
  // The type is checked before the value is read as bool, which would throw for other types; a
  // stored string "false" therefore counts as on.
  return value && value->is_boolean() && !value->get<bool>();
}

}  // namespace

asio::awaitable<bool> os_notifications_enabled(db::pool::PoolHandle pool, std::string scope, std::string key) {
  settings::SettingsRepo repo(pool);
  auto global_read = co_await repo.get("device", "osNotificationsEnabled");
  auto domain_read = co_await repo.get(scope, key);
  // A failed read becomes the same empty value as a missing row.
  std::optional<nlohmann::json> global = global_read ? *global_read : std::nullopt;
  std::optional<nlohmann::json> domain = domain_read ? *domain_read : std::nullopt;
  const bool enabled = !switched_off(global) && !switched_off(domain);
  logging::debug(kGateTarget, "[notifications] gate {}/{}: global={} domain={} → enabled={}", scope, key,
                 gate_value_text(global), gate_value_text(domain), enabled);
  co_return enabled;
}

}  // namespace brimlet::notifications
