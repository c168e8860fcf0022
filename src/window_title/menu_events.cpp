#include "window_title/menu_events.h"

#include <nlohmann/json.hpp>

#include "app_exit/quit_handshake.h"
#include "window_title/app_menu.h"

namespace brimlet::window_title {
namespace {

constexpr std::string_view kMainWindow = "main";

// Show, unminimise, focus: each step on its own, as a minimised or hidden window may refuse one of them.
void raise_main_window(platform::AppHandle app) {
  if (!app.window(kMainWindow)) return;
  (void)app.show_window(kMainWindow);
  (void)app.unminimize_window(kMainWindow);
  (void)app.focus_window(kMainWindow);
}

}  // namespace

std::optional<MenuEffect> menu_effect(std::string_view item_id) {
  using Kind = MenuEffect::Kind;
  if (item_id == kZoomInId || item_id == kZoomOutId || item_id == kZoomResetId)
    return MenuEffect{Kind::emit_to_main, "app:zoom_requested", std::string(item_id.substr(5)), false};
  if (item_id == kSettingsId) return MenuEffect{Kind::emit_to_main, "app:settings_requested", std::nullopt, false};
  if (item_id == kProblemReportId)
    return MenuEffect{Kind::emit_to_main, "app:problem_report_requested", std::nullopt, true};
  if (item_id == kCheckForUpdateId)
    return MenuEffect{Kind::emit_to_main, "app:check_for_update_requested", std::nullopt, true};
  if (item_id == kQuitId) return MenuEffect{Kind::quit, {}, std::nullopt, false};
  return std::nullopt;
}

void handle_menu_event(const platform::AppHandle& app, std::string_view item_id) {
  const auto effect = menu_effect(item_id);
  if (!effect) return;
  if (effect->kind == MenuEffect::Kind::quit) {
    // The page may still hold unsaved work: it is asked first, and the watchdog ends the process if it is silent.
    app_exit::request_quit(app, "menu");
    return;
  }
  if (effect->raise_main) raise_main_window(app);
  const nlohmann::ordered_json payload =
      effect->text ? nlohmann::ordered_json(*effect->text) : nlohmann::ordered_json(nullptr);
  (void)app.emit_to(kMainWindow, effect->event, payload);
}

}  // namespace brimlet::window_title
