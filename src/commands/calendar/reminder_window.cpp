// The reminder-alerts window: one window, built in the user's language, brought forward when asked again.
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "commands/calendar/alert_commands.h"
#include "desktop/window_look.h"
#include "error/ipc_error.h"
#include "logging/log.h"
#include "platform/window_chrome.h"
#include "desktop/child_window.h"
#include "window_title/app_lang.h"

namespace brimlet::commands::calendar_alerts {
namespace {

constexpr std::string_view kReminderWindowTarget = "brimlet_desktop_lib::commands::calendar";
// The same two numbers serve as the opening size, the smallest size and the size used for
// centring, so the window can grow but not shrink below 480 by 600.
constexpr double kReminderWindowWidth = 480;
constexpr double kReminderWindowHeight = 600;

// ko leaves the switch and meets the return after it, which also gives the function a result for a
// Lang value without a case.
std::string reminder_window_title(window_title::Lang lang) {
  switch (lang) {
    case window_title::Lang::en: return "Reminders";
    case window_title::Lang::ja: return "リマインダー";
    case window_title::Lang::ko: break;
  }
  return "미리 알림";
}

asio::awaitable<Outcome> open_reminder_alerts_window_body(CallContext call, Args) {
  logging::debug(kReminderWindowTarget, "[IPC open_reminder_alerts_window]");
  // The label is the window's identity: if a window holds it, that one is brought forward, and
  // language, theme and zoom are not read again. Failing to raise it is an error; no second window
  // is built.
  if (call.app.window(kReminderWindowLabel)) {
    auto forward = desktop::bring_forward(call.app, kReminderWindowLabel);
    if (!forward) co_return fail(error::IpcError::internal_with_detail("error.internal.unknown", forward.error()));
    co_return nlohmann::ordered_json(nullptr);
  }
  const auto pool = call.state->pool;
  const auto lang = co_await window_title::app_lang(pool);
  platform::AppHandle::WindowOptions options;
  options.url = "/reminder-alerts";
  options.title = reminder_window_title(lang);
  options.width = kReminderWindowWidth;
  options.height = kReminderWindowHeight;
  options.min_width = kReminderWindowWidth;
  options.min_height = kReminderWindowHeight;
  desktop::window_look::apply_overlay_title_bar(options, 12, 22);
  platform::window_chrome::center_on_app_window(options, call.app, kReminderWindowWidth, kReminderWindowHeight);
  // Title, size and theme all go into options before the window exists, because build_window takes
  // options by move.
  const auto theme = co_await desktop::window_look::saved_window_theme(pool);
  desktop::window_look::apply_window_theme(options, theme);
  auto built = call.app.build_window(kReminderWindowLabel, std::move(options));
  if (!built) co_return fail(error::IpcError::internal_with_detail("error.internal.unknown", built.error()));
  // The saved zoom is applied to the window by its label, so this has to follow a successful
  // build.
  co_await desktop::window_look::apply_saved_zoom(pool, call.app, std::string(kReminderWindowLabel));
  co_return nlohmann::ordered_json(nullptr);
}

}  // namespace

void register_reminder_window(Registry& registry) {
  registry.add_async("open_reminder_alerts_window", {}, open_reminder_alerts_window_body, Needs::state);
}

}  // namespace brimlet::commands::calendar_alerts
