#include "relaunch/relaunch.h"

#include <unistd.h>

#include "app_exit/compose_flush.h"
#include "app_exit/exit_gate.h"
#include "app_exit/seams.h"
#include "logging/log.h"
#include "platform/installed_executable.h"
#include "relaunch/alert.h"

namespace brimlet::relaunch {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::app_exit";

void fall_back_to_restart(const platform::AppHandle& app) {
  app_exit::approve_restart();
  app.request_exit(app_exit::kRestartCode);
}

}  // namespace

asio::awaitable<void> relaunch_app(platform::AppHandle app, std::function<void()> answer) {
  co_await app_exit::settle_draft_push_before_exit("update 재시작");
  const pid_t pid = ::getpid();
  if (platform::installed_executable().empty()) {
    logging::info(kTarget, "[app_exit] .app 번들 실행이 아님 — restart 폴백 pid={}", pid);
    fall_back_to_restart(app);
    co_return;
  }
  // The waiter has no settings of its own: it is handed the alert in the user's language.
  auto reading = app_exit::seams().app_lang(app);
  const window_title::Lang lang = co_await std::move(reading);
  if (auto spawned = start_waiter(alert_texts(lang)); !spawned) {
    logging::warn(kTarget, "[app_exit] 재실행 대기 프로세스 spawn 실패 — restart 폴백: {}", spawned.error());
    fall_back_to_restart(app);
    co_return;
  }
  logging::info(kTarget, "[app_exit] 승인된 update 재시작 (LaunchServices 대기 재실행) pid={}", pid);
  app_exit::approve_exit();
  if (answer) answer();
  app.request_exit(0);
}

}  // namespace brimlet::relaunch
