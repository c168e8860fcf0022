/*
 * Reads and switches the system's login item for the settings screen, and answers the start-up's
 * question from the settings store. Both commands do their platform calls through
 * rt::spawn_blocking, so the coroutine waits without blocking its own thread. A switch is followed
 * by a fresh read, and both commands reply with the same status record.
 */
#include "commands/launch_at_login/launch_at_login.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>

#include "commands/registry.h"
#include "error/ipc_error.h"
#include "logging/log.h"
#include "platform/login_item.h"
#include "rt/blocking.h"
#include "settings/repo.h"

namespace brimlet::commands {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::launch_at_login";
// Shared by every failure of both commands; the detail text tells them apart.
constexpr const char* kLoginItemFailedKey = "settings.errors.launch_at_login_failed";

nlohmann::ordered_json login_item_json(const platform::login_item::Status& status) {
  return nlohmann::ordered_json{
      {"supported", status.supported}, {"enabled", status.enabled}, {"requires_approval", status.requires_approval}};
}

// The status is read for the entry path together with the running executable, the same pair the
// switch below writes with. Without an entry path there is nothing to read, and that error is
// returned as it is.
std::expected<platform::login_item::Status, std::string> current_login_item_status() {
  auto entry = platform::login_item::entry_path();
  if (!entry) return std::unexpected(entry.error());
  return platform::login_item::read_status(*entry, platform::login_item::current_executable());
}

asio::awaitable<Outcome> get_login_item_body(CallContext, Args) {
  auto work = [] { return current_login_item_status(); };
  auto status = co_await rt::spawn_blocking(std::move(work));
  if (!status) {
    logging::warn(kTarget, "[launch-at-login] blocking 작업 실패: {}", status.error());
    co_return fail(error::IpcError::internal_with_detail(kLoginItemFailedKey, status.error()));
  }
  co_return login_item_json(*status);
}

asio::awaitable<Outcome> set_login_item_body(CallContext, Args args) {
  const bool enabled = args.boolean("enabled");
  // Captures the flag by value, since the work runs outside this coroutine's own thread of
  // execution.
  auto work = [enabled]() -> std::expected<void, std::string> {
    auto entry = platform::login_item::entry_path();
    if (!entry) return std::unexpected(entry.error());
    return platform::login_item::set_enabled(*entry, platform::login_item::current_executable(), enabled);
  };
  auto changed = co_await rt::spawn_blocking(std::move(work));
  if (!changed) {
    logging::warn(kTarget, "[launch-at-login] macOS 설정 실패(enabled={}): {}", enabled, changed.error());
    // A refused switch is reported as a validation error, whereas a failed status read is an
    // internal one.
    co_return fail(error::IpcError::validation_with_detail(kLoginItemFailedKey, changed.error()));
  }
  logging::info(kTarget, "[launch-at-login] macOS 로그인 항목 {}", enabled ? "등록" : "해제");
  // Asks the system again instead of echoing the request, because the two can differ: after
  // enabled=true the reply may still carry requires_approval. If this read fails the command
  // reports an error although the switch has already been made.
  auto read = [] { return current_login_item_status(); };
  auto status = co_await rt::spawn_blocking(std::move(read));
  if (!status) co_return fail(error::IpcError::internal_with_detail(kLoginItemFailedKey, status.error()));
  co_return login_item_json(*status);
}

}  // namespace

void register_launch_at_login(Registry& registry) {
  registry.add_async("get_launch_at_login", {}, get_login_item_body);
  registry.add_async("set_launch_at_login", {required("enabled", ArgType::boolean)}, set_login_item_body);
}

asio::awaitable<bool> start_hidden_preference(db::pool::PoolHandle pool) {
  settings::SettingsRepo repo(std::move(pool));
  auto value = co_await repo.get("device", "launchAtLoginStartHidden");
  // The order matters: the result is tested before the optional inside it, and the optional before
  // the JSON type. A stored false gives false, while the string "false" is no boolean and gives
  // true.
  if (!value || !value->has_value() || !(*value)->is_boolean()) co_return true;
  co_return (*value)->get<bool>();
}

}  // namespace brimlet::commands
