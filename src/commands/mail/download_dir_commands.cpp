// The download folder's commands: read it, pick another in the folder panel, go back to the desktop's own.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "commands/mail/download_dir_commands.h"
#include "commands/mail/download_dir.h"
#include "app/app_state.h"
#include "commands/registry.h"
#include "logging/log.h"
#include "platform/file_panels.h"
#include "rt/blocking.h"
#include "settings/events.h"
#include "settings/repo.h"

namespace brimlet::commands {
namespace {

namespace fs = std::filesystem;
using error::IpcError;

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::download_dir";
// resolve_download_dir spells out the same scope and key itself. Change them in both places, or a
// picked folder is saved where the resolution does not look.
constexpr const char* kDownloadDirScope = "device";
constexpr const char* kDownloadDirKey = "downloadDirectory";

// custom_path and path can differ: after a fallback, custom_path still names the stored folder,
// path the one in use, and both is_custom and fell_back are true.
nlohmann::ordered_json download_dir_info(const mail::ResolvedDownloadDir& resolved) {
  nlohmann::ordered_json info;
  info["path"] = resolved.path.string();
  info["custom_path"] = resolved.custom ? nlohmann::ordered_json(*resolved.custom) : nlohmann::ordered_json(nullptr);
  info["is_custom"] = resolved.custom.has_value();
  info["fell_back"] = resolved.fell_back;
  return info;
}

// The event's members in their fixed order.
void emit_download_dir_changed(const platform::AppHandle& app, const char* op) {
  (void)app.emit_all("db:settings_changed", nlohmann::ordered_json{{"scope", kDownloadDirScope}, {"key", kDownloadDirKey}, {"op", op}});
}

// More than a plain read: resolving can create the desktop's download folder when it is missing.
asio::awaitable<Outcome> get_download_dir_body(CallContext call, Args) {
  auto resolved = co_await mail::resolve_download_dir(call.state->pool);
  if (!resolved) co_return fail(resolved.error());
  co_return download_dir_info(*resolved);
}

// A folder the resolution would take: usable, and not among the hidden or configuration folders.
bool acceptable_download_pick(const fs::path& folder) {
  // Applies the same two tests as the resolution, so a folder that passes is not turned down right
  // after it is stored. The cheap test comes first, and canonical needs a folder that exists.
  if (!mail::is_usable_dir(folder.string())) return false;
  std::error_code ec;
  const fs::path resolved = fs::canonical(folder, ec);
  return !ec && !mail::is_hidden_or_configuration_dir(resolved);
}

// Ends in one of three ways: an error, null when the panel gave no folder, or the new folder's
// details. The setting is written only after the choice has passed the check.
asio::awaitable<Outcome> pick_download_dir_body(CallContext call, Args) {
  auto current = co_await mail::resolve_download_dir(call.state->pool);
  if (!current) co_return fail(current.error());
  const fs::path start = current->path;
  // The panel stays open as long as the user likes, so it runs as a blocking job and does not hold
  // up other coroutines. It opens at the folder now in use.
  auto show = [start]() { return platform::show_folder_panel(start); };
  auto chosen = co_await rt::spawn_blocking(std::move(show));
  if (!chosen) co_return fail(IpcError::internal_with_detail("error.internal.unknown", chosen.error()));
  // No choice is not an error: the setting stays as it was and no event is sent.
  if (!*chosen) co_return nlohmann::ordered_json(nullptr);
  const fs::path folder = **chosen;
  auto check = [folder] { return acceptable_download_pick(folder); };
  const bool acceptable = co_await rt::spawn_blocking(std::move(check));
  if (!acceptable) {
    logging::warn(kTarget, "[download_dir] 선택한 폴더를 쓸 수 없어 거부");
    co_return fail(IpcError::validation("error.file.write_failed"));
  }
  settings::SettingsRepo repo(call.state->pool);
  auto stored = co_await repo.set(kDownloadDirScope, kDownloadDirKey, nlohmann::json(folder.string()));
  if (!stored) co_return fail(stored.error());
  // Sent only after the value is stored, so a listener that reads the setting in response finds
  // the new one.
  emit_download_dir_changed(call.app, "upsert");
  logging::info(kTarget, "[download_dir] 기본 다운로드 경로 변경");
  // Resolved afresh instead of built from the picked path, so the answer shows the folder that
  // downloads will really use, even if the pick became unusable meanwhile.
  auto resolved = co_await mail::resolve_download_dir(call.state->pool);
  if (!resolved) co_return fail(resolved.error());
  co_return download_dir_info(*resolved);
}

// Removes the stored choice, then resolves again. With no setting left, the answer has a null
// custom_path, and is_custom and fell_back are both false.
asio::awaitable<Outcome> reset_download_dir_body(CallContext call, Args) {
  settings::SettingsRepo repo(call.state->pool);
  auto removed = co_await repo.remove(kDownloadDirScope, kDownloadDirKey);
  if (!removed) co_return fail(removed.error());
  emit_download_dir_changed(call.app, "delete");
  logging::info(kTarget, "[download_dir] 기본 다운로드 경로 초기화");
  auto resolved = co_await mail::resolve_download_dir(call.state->pool);
  if (!resolved) co_return fail(resolved.error());
  co_return download_dir_info(*resolved);
}

}  // namespace

// All three bodies reach the database through call.state, so each must be registered with
// Needs::state.
void register_download_directory(Registry& registry) {
  registry.add_async("get_download_directory", {}, get_download_dir_body, Needs::state);
  registry.add_async("pick_download_directory", {}, pick_download_dir_body, Needs::state);
  registry.add_async("reset_download_directory", {}, reset_download_dir_body, Needs::state);
}

}  // namespace brimlet::commands
