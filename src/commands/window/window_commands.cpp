/*
 * Carries out the window and shell commands that the web UI calls, along with the functions behind
 * them that other code can call directly. Commands check their arguments, act through the app
 * handle or the platform layer, and answer with null on success. Failures of window and badge
 * calls are ignored or logged, whereas a refused or failed link is returned as an error. Work that
 * must wait or needs the main thread is handed off, so the caller does not block on it.
 */
#include "commands/window/window_commands.h"

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "app_exit/exit_gate.h"
#include "commands/registry.h"
#include "error/ipc_error.h"
#include "logging/log.h"
#include "platform/app_presence.h"
#include "platform/window_chrome.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace brimlet::commands {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::window";
constexpr std::string_view kMainWindow = "main";
constexpr auto kChildDestroyDelay = std::chrono::milliseconds(200);

bool is_print_window(std::string_view label) { return label.starts_with("print-"); }

// Formats labels for the log line: the labels a and b give ["a", "b"], and an empty list gives [].
std::string quoted_window_labels(const std::vector<std::string>& labels) {
  std::string text = "[";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) text += ", ";
    text += '"' + labels[i] + '"';
  }
  return text + "]";
}

// Takes the handle and label by value, because it resumes after the loop in close_child_windows
// has moved on and its window list is gone.
asio::awaitable<void> destroy_child_window_later(platform::AppHandle app, std::string label) {
  co_await rt::system_clock().sleep_for(kChildDestroyDelay);
  (void)app.close_window(label);
  logging::debug(kTarget, "[window] close_child_windows: destroy 완료 label={}", label);
}

}  // namespace

bool is_openable_external_url(std::string_view url) noexcept {
  std::string_view rest;
  if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return false;
  }
  // A line break anywhere would let the opener read a second target (or a header) into the text.
  return !rest.empty() && url.find_first_of("\r\n") == std::string_view::npos;
}

void close_child_windows(platform::AppHandle app) {
  std::vector<std::string> handled;
  for (const auto& window : app.windows()) {
    // Skipped windows stay open and are left out of the logged labels.
    if (window.label == kMainWindow || is_print_window(window.label)) continue;
    (void)app.hide_window(window.label);
    handled.push_back(window.label);
    // The delayed close needs a runtime to run on. Without one the window is closed at once, with
    // no pause after hiding.
    if (rt::has_process_runtime()) {
      rt::spawn_detached(destroy_child_window_later(app, window.label), "close child window");
    } else {
      (void)app.close_window(window.label);
    }
  }
  if (!handled.empty())
    logging::info(kTarget, "[window] close_child_windows: 로그아웃으로 자식 창 닫음 labels={}", quoted_window_labels(handled));
}

// Activation is requested even when there is no main window; only the three window steps depend on
// it.
void focus_main_window(platform::AppHandle app) {
  if (app.window(kMainWindow)) {
    (void)app.unminimize_window(kMainWindow);
    (void)app.show_window(kMainWindow);
    (void)app.focus_window(kMainWindow);
  }
  (void)app.run_on_main_thread([app] {
    // Checked inside the posted task, at the moment it runs: off the main thread, activation is
    // skipped with a warning.
    if (!platform::AppHandle::on_main_thread()) {
      logging::warn(kTarget, "[window] focus_main_window: 메인 스레드가 아니라 NSApplication activation 스킵");
      return;
    }
    platform::app_presence::activate();
  });
}

void register_window_commands(Registry& registry) {
  registry.add_sync("focus_main_window", {}, [](const CallContext& call, const Args&) -> Outcome {
    focus_main_window(call.app);
    return nlohmann::json(nullptr);
  });

  registry.add_sync("quit_app", {}, [](const CallContext& call, const Args&) -> Outcome {
    logging::info(kTarget, "[CMD] quit_app — 앱 종료");
    // Approved: the exit passes the gate without asking the web UI first.
    app_exit::approve_exit();
    // Answered before the exit is asked for: the exit waits for the answers already given, not for later ones.
    call.respond(nlohmann::json(nullptr));
    // This must come after approve_exit and respond: the first lets the exit pass the gate, the
    // second gets the UI its answer before shutdown begins.
    call.app.request_exit(0);
    return nlohmann::json(nullptr);
  });

  registry.add_sync("set_app_badge", {required("count", ArgType::unsigned_integer)},
                    [](const CallContext& call, const Args& args) -> Outcome {
    const std::uint64_t wide = args.unsigned_integer("count");
    // The range is tested before narrowing: 4294967295 passes, while 4294967296 would become 0 in
    // the cast and show as no unread count.
    if (wide > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(invalid_arg(call.command, "count", "out of range for a 32-bit unsigned integer"));
    const auto count = static_cast<std::uint32_t>(wide);
    logging::debug(kTarget, "[CMD] set_app_badge count={}", count);
    auto app = call.app;
    // A missing main window is logged and still answered as success, as is a failed badge call
    // below. The UI cannot tell from the reply whether the badge changed.
    if (!app.window(kMainWindow)) {
      logging::warn(kTarget, "[app_badge] main 윈도우를 찾지 못해 배지 적용 스킵 (count={})", count);
      return nlohmann::json(nullptr);
    }
    if (auto set = platform::app_presence::set_badge_count(app, kMainWindow, count); !set)
      logging::warn(kTarget, "[app_badge] set_badge_count 실패: {}", set.error());
    return nlohmann::json(nullptr);
  });

  registry.add_sync("open_external_url",
                    {required("url", ArgType::string).with_note("http or https").with_example(R"("https://example.com/")")},
                    [](const CallContext&, const Args& args) -> Outcome {
                      const std::string url = args.string("url");
                      // The check comes before the platform call, so nothing but http and https
                      // links reaches the opener. The warning leaves the URL out of the log.
                      if (!is_openable_external_url(url)) {
                        logging::warn(kTarget, "[open_external_url] http(s) 가 아닌 URL 거부");
                        return fail(error::IpcError::validation("error.validation.invalid_url"));
                      }
                      if (auto opened = platform::window_chrome::open_url(url); !opened) {
                        logging::warn(kTarget, "[open_external_url] 외부 브라우저 열기 실패: {}", opened.error());
                        return fail(error::IpcError::internal_with_detail("error.internal.unknown", opened.error()));
                      }
                      return nlohmann::json(nullptr);
                    });
}

}  // namespace brimlet::commands
