/*
 * Keeps the installed menu in step with the language setting. install_app_menu hooks up the
 * settings listener, installs the first bar and then registers the item handler; a relevant change
 * later starts a detached rebuild that reads the language afresh and replaces the bar.
 */
#include "window_title/menu_install.h"

#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "rt/task.h"
#include "window_title/app_lang.h"
#include "window_title/app_menu.h"
#include "window_title/menu_events.h"

namespace brimlet::window_title {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib";

}  // namespace

// For "general" a change without a key does not count; with "*" the key is not looked at.
bool rebuilds_menu(const settings::SettingsChangedPayload& change) noexcept {
  if (change.scope == "*") return true;
  return change.scope == "general" && change.key && *change.key == "locale";
}

// Both handles are taken by value, since the coroutine runs detached from the callback that
// started it.
asio::awaitable<void> rebuild_app_menu(platform::AppHandle app, db::pool::PoolHandle pool) {
  // The language is read when the rebuild runs, so of two quick changes the later install shows the later value.
  const Lang lang = co_await app_lang(std::move(pool));
  auto bar = build_menu(app, lang);
  if (!bar) {
    logging::debug(kTarget, "[lib] locale 변경 메뉴 재빌드 실패 (best-effort): {}", bar.error());
    co_return;
  }
  if (auto installed = app.set_menu(std::move(*bar)); !installed)
    logging::debug(kTarget, "[lib] locale 변경 메뉴 재적용 실패 (best-effort): {}", installed.error());
}

std::expected<void, std::string> install_app_menu(platform::AppHandle app, db::pool::PoolHandle pool, Lang lang) {
  // The app is held weakly, so the stored listener does not keep it alive.
  app.listen("db:settings_changed", [weak = app.weak(), pool](const nlohmann::json& payload) {
    auto app = weak.lock();
    if (!app) return;
    auto change = settings::parse_settings_changed(payload);
    if (!change) {
      logging::debug(kTarget, "[lib] settings_changed payload 파싱 실패 — 메뉴 재빌드 skip: {}", change.error());
      return;
    }
    if (!rebuilds_menu(*change)) return;
    rt::spawn_detached(rebuild_app_menu(*app, pool), "menu rebuild");
  });
  auto bar = build_menu(app, lang);
  if (!bar) return std::unexpected("app menu: " + bar.error());
  if (auto installed = app.set_menu(std::move(*bar)); !installed) return std::unexpected("app menu: " + installed.error());
  // Registered once: it dispatches by item id, and rebuilt bars use the same ids.
  app.on_menu_event([weak = app.weak()](std::string_view item_id) {
    if (auto live = weak.lock()) handle_menu_event(*live, item_id);
  });
  return {};
}

}  // namespace brimlet::window_title
