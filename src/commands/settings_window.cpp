/*
 * Opens the settings window or brings the existing one forward, telling the two cases apart by the
 * window's label. An existing window is shown and focused without touching the store. Otherwise
 * language and saved size are read first, since both go into the window's description, and the
 * saved zoom is applied last because it addresses the built window by label. Both paths answer
 * null on success.
 */
#include "commands/settings_window.h"

#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "desktop/child_window.h"
#include "desktop/window_look.h"
#include "logging/log.h"
#include "settings/repo.h"
#include "settings/window_size.h"
#include "window_title/app_lang.h"

namespace brimlet::commands {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::settings::commands";
using error::IpcError;

std::string settings_window_title(window_title::Lang lang) {
  switch (lang) {
    case window_title::Lang::en: return "Settings";
    case window_title::Lang::ja: return "設定";
    // Korean leaves the switch and shares the return below with any value that has no case, so the
    // function always has a title to give.
    case window_title::Lang::ko: break;
  }
  return "설정";
}

}  // namespace

asio::awaitable<Outcome> open_settings_window(CallContext call, Args) {
  logging::debug(kTarget, "[IPC open_settings_window]");
  auto app = call.app;
  if (app.window(settings::kSettingsWindowLabel)) {
    (void)app.show_window(settings::kSettingsWindowLabel);
    // A failed focus fails the command, while the result of showing the window is dropped.
    if (auto focused = app.focus_window(settings::kSettingsWindowLabel); !focused)
      co_return fail(IpcError::internal_with_detail("error.internal.unknown", focused.error()));
    co_return nlohmann::json(nullptr);
  }
  const auto pool = call.state->pool;
  const auto lang = co_await window_title::app_lang(pool);
  settings::SettingsRepo repo(pool);
  // A failed read is treated like a size that was never saved: the line below passes nullopt in
  // both cases, so the window still opens.
  auto saved = co_await repo.get("device", "settingsWindowSize");
  // The headless platform layer knows no monitor to keep the window within.
  const auto size = settings::settings_window_size(saved ? *saved : std::nullopt, std::nullopt);
  desktop::ChildWindow window;
  window.label = std::string(settings::kSettingsWindowLabel);
  window.url = "/settings-window";
  window.title = settings_window_title(lang);
  window.width = size.width;
  window.height = size.height;
  window.min_width = 640;
  window.min_height = 560;
  window.overlay = platform::OverlayTitleBar{12, 22};
  auto built = co_await desktop::build_child_window(desktop::WindowHost{app, pool}, std::move(window));
  if (!built) co_return fail(IpcError::internal_with_detail("error.internal.unknown", built.error()));
  co_await desktop::window_look::apply_saved_zoom(pool, app, std::string(settings::kSettingsWindowLabel));
  co_return nlohmann::json(nullptr);
}

}  // namespace brimlet::commands
