#include "account/services.h"

#include <nlohmann/json.hpp>

#include <atomic>

#include "account/main_resolver.h"
#include "account/sync_profile.h"
#include "app/app_state.h"
#include "calendar/coverage.h"
#include "logging/log.h"
#include "mail/imap_client/caps.h"
#include "mail/imap_pool/imap_pool.h"
#include "mail/op_queue/runner.h"
#include "settings/repo.h"
#include "sync/background.h"
#include "sync/locks.h"
#include "sync/discovery.h"
#include "auth/rework/graced_failures.h"
#include "rt/task.h"
#include <fmt/format.h>
#include "sync/metadata_backfill.h"
#include "sync/neighbours.h"
#include "sync/pim_round.h"
#include "sync/round.h"
#include "sync/scheduler.h"

namespace brimlet::account::services {
namespace {
constexpr std::string_view kTarget = "brimlet_desktop_lib::lib";
}  // namespace

namespace {

constexpr std::uint64_t kDefaultInterval = 300;
constexpr auto kStopWait = std::chrono::seconds(10);

// The stored interval: none when the row says 0 or less, 300 s when it cannot be read.
asio::awaitable<std::optional<std::uint64_t>> stored_interval(const app::AppState& state, const std::string& id) {
  auto conn = co_await state.pool->acquire();
  auto value = conn ? db::query_int(conn->get(), "SELECT sync_interval_secs FROM accounts WHERE id = ?", id)
                    : db::DbResult<std::optional<std::int64_t>>(std::unexpected(conn.error()));
  if (!value) {
    logging::warn(kTarget, "[account] sync_interval 조회 실패 — 기본 {}s 사용 account_id={}: {}", kDefaultInterval, id,
                  value.error().text());
  }
  if (!value || !*value) {
    logging::debug(kTarget, "[account] sync_interval 행 부재 — 기본 {}s 사용 account_id={}", kDefaultInterval, id);
    co_return kDefaultInterval;
  }
  if (**value <= 0) co_return std::nullopt;
  co_return static_cast<std::uint64_t>(**value);
}

std::atomic<rt::Clock*>& stop_wait_clock() {
  static std::atomic<rt::Clock*> clock{nullptr};
  return clock;
}

// A Gmail account's syncs take their domain locks themselves, and its queue drain holds the drain lock: the stop
// waits until none of them is held, 10 s in all. Each lock is given back as soon as it is taken.
asio::awaitable<bool> wait_gmail_sync_idle(const std::string& id) {
  rt::Clock* injected = stop_wait_clock().load();
  rt::Clock& clock = injected ? *injected : rt::system_clock();
  const auto deadline = clock.now() + kStopWait;
  auto left = [&] { return std::max(deadline - clock.now(), rt::Clock::duration::zero()); };
  for (auto domain : {sync::locks::kCalendar, sync::locks::kContacts, sync::locks::kMail}) {
    auto lock = sync::locks::domain_sync_lock(id, domain);
    const auto limit = left();
    auto held = co_await lock->lock_for(limit, clock);
    if (!held) {
      logging::warn(kTarget, "[lib] account={} {} sync 종료 대기 {}초 초과 — 로컬 데이터 삭제 보류", id, domain,
                    kStopWait.count());
      co_return false;
    }
  }
  const auto limit = left();
  const bool drained = co_await mail::op_queue::wait_drain_idle(id, limit, clock);
  if (!drained) {
    logging::warn(kTarget, "[lib] account={} op queue drain 종료 대기 {}초 초과 — 로컬 데이터 삭제 보류", id,
                  kStopWait.count());
    co_return false;
  }
  co_return true;
}

}  // namespace

asio::awaitable<StartIdleOutcome> start_account_idle(const app::AppState& state, std::string id) {
  // Awaited into named values, never inside a condition: GCC 12 mis-compiles some co_await conditions.
  const bool enabled = co_await manager::is_mail_sync_enabled(state.pool, id);
  if (!enabled) {
    auto profile = co_await manager::get_sync_profile(state.pool, id);
    const auto reason = profile ? std::string(profile->skip_reason(manager::SyncDomain::Mail)) : "사용자 토글 off";
    logging::debug(kTarget, "[lib] IDLE 생략 account={} — {}", id, reason);
    co_return StartIdleOutcome::SkippedMailOff;
  }
  const auto outcome = co_await state.idle_manager->start(state.pool, state.app_handle, id);
  switch (outcome) {
    case mail::idle::IdleStartOutcome::Started: co_return StartIdleOutcome::Started;
    case mail::idle::IdleStartOutcome::AlreadyRunning: co_return StartIdleOutcome::AlreadyRunning;
    case mail::idle::IdleStartOutcome::SkippedGmail: co_return StartIdleOutcome::SkippedGmail;
  }
  co_return StartIdleOutcome::Failed;
}

asio::awaitable<void> start_account_services(const app::AppState& state, std::string id) {
  revive_account_runtime(state, id);
  const auto interval = co_await stored_interval(state, id);
  if (state.scheduler) {
    if (interval) {
      co_await state.scheduler->start_account(id, *interval);
    } else {
      logging::info(kTarget, "[lib] account={} 주기 sync 미시작 (sync_interval_secs=0)", id);
      co_await state.scheduler->stop_account(id);
    }
  }
  const auto idle = co_await start_account_idle(state, id);
  (void)idle;
  const bool gmail = co_await manager::is_gmail_account(state.pool, id);
  if (gmail) {
    rt::spawn_detached(
        sync::background_executor(),
        [](db::pool::PoolHandle pool, platform::AppHandle app, std::string account_id) -> asio::awaitable<void> {
          auto refreshed = co_await sync::neighbours::get().gmail_send_as_refresh(pool, app, account_id);
          (void)refreshed;
        }(state.pool, state.app_handle, id),
        "gmail send-as refresh");
  }
}

asio::awaitable<void> ensure_schedule(const app::AppState& state, std::string id) {
  if (!state.scheduler) co_return;
  const bool scheduled = co_await state.scheduler->has_schedule(id);
  if (scheduled) co_return;
  const auto interval = co_await stored_interval(state, id);
  if (!interval) co_return;
  co_await state.scheduler->start_account(id, *interval);
}

asio::awaitable<std::expected<void, error::IpcError>> stop_account_services(const app::AppState& state,
                                                                           std::string id) {
  co_await state.idle_manager->stop(id);
  if (state.scheduler) co_await state.scheduler->stop_account(id);
  if (state.bg_bodies) co_await state.bg_bodies->cancel(id);
  // Whatever else still runs for the account (syncs, downloads, sends) holds a clone of this token and ends.
  sync::locks::account_cancel_token(id).cancel();
  bool idle = true;
  const bool gmail = co_await manager::is_gmail_account(state.pool, id);
  if (gmail) {
    const bool drained = co_await wait_gmail_sync_idle(id);
    idle = drained;
  }
  co_await sync::metadata_backfill::stop_account(id);
  // Sessions still checked out are closed when they come back; cached capabilities go with the account.
  mail::imap_pool::close_account(id);
  mail::imap_caps::forget(id);
  // The account's expanded window is forgotten: a later start expands it afresh.
  calendar::coverage::reset_account(id);
  if (!idle) {
    co_return std::unexpected(error::IpcError::internal_with_detail(
        "error.account.pim_stop_timeout", fmt::format("account={} Gmail sync 종료 대기 {}초 초과", id, kStopWait.count())));
  }
  co_return std::expected<void, error::IpcError>{};
}

asio::awaitable<void> revive_after_stop_timeout(const app::AppState& state, std::string id) {
  auto main = co_await main_resolver::current_main(state.pool);
  if (!main) {
    logging::warn(kTarget, "[lib] main 계정 조회 실패 — 서비스 재개 보류 account={}: {}", id, main.error());
    co_return;
  }
  if (!*main) {
    logging::info(kTarget, "[lib] main 계정 부재 — 서비스 재개 생략 account={}", id);
    co_return;
  }
  settings::SettingsRepo repo(state.pool);
  auto pending = co_await repo.get("account:" + id, "onboardingPending");
  if (!pending) {
    logging::warn(kTarget, "[lib] onboardingPending 조회 실패 — 서비스 재개 보류 account={}: {}", id, pending.error());
    co_return;
  }
  if (pending->has_value() && **pending == nlohmann::json(true)) {
    logging::info(kTarget, "[lib] 종료 대기 초과 — 온보딩 확정 대기 계정이라 서비스 재개 생략 account={}", id);
    co_return;
  }
  logging::info(kTarget, "[lib] 종료 대기 초과 — 삭제 보류, 서비스 재개 account={}", id);
  co_await start_account_services(state, id);
}

void set_stop_wait_clock(rt::Clock* clock) { stop_wait_clock().store(clock); }

void revive_account_runtime(const app::AppState&, const std::string& account_id) {
  // Work started from now on sees a live token; work from before keeps its cancelled clone.
  sync::locks::renew_account_cancel_token(account_id);
  mail::imap_pool::reopen_account(account_id);
  mail::imap_caps::forget(account_id);
  auth::rework::clear_graced_failures(account_id, "imap_refreshed_token");
}

asio::awaitable<void> set_mail_running(const app::AppState& state, std::string account_id, bool on) {
  if (on) {
    const auto idle = co_await start_account_idle(state, account_id);
    (void)idle;
    sync::scheduler::RoundContext ctx{state.pool, account_id, state.app_handle, state.bg_bodies, state.idle_manager};
    rt::spawn_detached(sync::background_executor(), sync::scheduler::run_sync_and_emit("[IPC update_account]", std::move(ctx)),
                       "update_account round");
  } else {
    co_await state.idle_manager->stop(account_id);
    if (state.bg_bodies) co_await state.bg_bodies->cancel(account_id);
    sync::metadata_backfill::cancel_account(account_id);
  }
}

void spawn_pim_sync(const app::AppState& state, const std::string& account_id, const std::string& reason) {
  sync::scheduler::spawn_pim_sync(state.pool, state.app_handle, account_id, reason,
                                  sync::locks::account_cancel_token(account_id));
}

asio::awaitable<void> run_initial_discovery_sync(const app::AppState& state, std::string account_id) {
  co_await sync::discovery::run_initial_discovery_sync(state.pool, state.app_handle, account_id);
}

void drain_idle_sessions(const std::string& account_id) { mail::imap_pool::drain_idle_sessions(account_id); }

}  // namespace brimlet::account::services
