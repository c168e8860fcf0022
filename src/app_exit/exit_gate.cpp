/*
 * Decides whether an exit request goes through and runs the clean-up of the final exit. Two
 * process-wide atomic flags hold the approvals, and nothing here clears them. exit_app_approved
 * sets the exit flag and then asks for the exit with code 0, which exit_request_passes lets
 * through; an unapproved code is refused and becomes a quit handshake instead.
 * run_final_exit_cleanup drives shutdown_services to its end and then stops the network.
 */
#include "app_exit/exit_gate.h"

#include <atomic>
#include <chrono>

#include "app_exit/compose_flush.h"
#include "app_exit/quit_handshake.h"
#include "app_exit/seams.h"
#include "logging/log.h"
#include "rt/task.h"

namespace brimlet::app_exit {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::app_exit";

std::atomic<bool> g_approved{false};
std::atomic<bool> g_restart_approved{false};

// Shut-down steps are timed on the real clock: the log reports how long they took, not a simulated time.
class StepTimer {
 public:
  std::int64_t elapsed_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace

void approve_exit() noexcept { g_approved.store(true); }
bool exit_approved() noexcept { return g_approved.load(); }
void approve_restart() noexcept { g_restart_approved.store(true); }
bool restart_approved() noexcept { return g_restart_approved.load(); }

bool exit_request_passes(const platform::AppHandle& app, std::optional<int> code) {
  if (!code) {
    logging::info(kTarget, "[app_exit] ExitRequested {{ code: None }} — 사용자 상호작용 종료, 통과");
    return true;
  }
  // The restart code passes with or without approval; the flag only chooses the log line.
  if (*code == kRestartCode) {
    if (restart_approved())
      logging::info(kTarget, "[app_exit] 승인된 update 재시작");
    else
      logging::error(kTarget, "[app_exit] 승인 없는 restart 요청 — 종료 operation 밖의 relaunch 호출처 확인 필요");
    return true;
  }
  if (exit_approved()) return true;
  logging::warn(kTarget, "[app_exit] 승인 없는 exit 요청(code={}) — 막고 종료 operation 으로 넘김", *code);
  request_quit(app, "guard");
  return false;
}

asio::awaitable<void> exit_app_approved(platform::AppHandle app, std::function<void()> answer) {
  logging::info(kTarget, "[CMD] exit_app_approved — 승인된 종료");
  // The wait comes before the approval, so an exit request from elsewhere is still held back while
  // the uploads settle.
  co_await settle_draft_push_before_exit("승인 종료");
  approve_exit();
  // The default is an empty function, which would throw if called.
  if (answer) answer();
  app.request_exit(0);
}

// Each service is awaited before the next one is stopped, so the total time is the sum of the
// steps. An exception leaves the remaining steps undone and reaches run_final_exit_cleanup.
asio::awaitable<void> shutdown_services() {
  ExitSeams& s = seams();
  {
    StepTimer t;
    co_await s.idle_stop_all();
    logging::info(kTarget, "[app_exit] idle_manager.stop_all 완료 ({}ms)", t.elapsed_ms());
  }
  {
    StepTimer t;
    co_await s.scheduler_stop_all();
    logging::info(kTarget, "[app_exit] sync_scheduler.stop_all 완료 ({}ms)", t.elapsed_ms());
  }
  {
    StepTimer t;
    co_await s.bg_body_cancel_all();
    logging::info(kTarget, "[app_exit] bg_body_manager.cancel_all 완료 ({}ms)", t.elapsed_ms());
  }
  {
    StepTimer t;
    co_await s.metadata_backfill_cancel_all();
    logging::info(kTarget, "[app_exit] metadata_backfill::cancel_all 완료 ({}ms)", t.elapsed_ms());
  }
  {
    StepTimer t;
    co_await s.feed_timers_clear_all();
    logging::info(kTarget, "[app_exit] subscription timers clear_all 완료 ({}ms)", t.elapsed_ms());
  }
  s.cancel_inline_cid_fixup();
}

void run_final_exit_cleanup(const asio::any_io_executor& executor) {
  StepTimer total;
  logging::info(kTarget, "[app_exit] RunEvent::Exit 진입 — 종료 정리 시작");
  // A std::exception from the services is logged and goes no further, so the network stop below
  // still runs.
  try {
    rt::block_on(executor, shutdown_services());
  } catch (const std::exception& e) {
    logging::warn(kTarget, "[app_exit] 종료 정리 실패: {}", e.what());
  }
  StepTimer network;
  seams().network_stop();
  logging::info(kTarget, "[app_exit] network::stop 완료 ({}ms)", network.elapsed_ms());
  logging::info(kTarget, "앱 종료: IDLE + sync + BgBody + metadata backfill 정리 완료 (총 {}ms)", total.elapsed_ms());
}

}  // namespace brimlet::app_exit
