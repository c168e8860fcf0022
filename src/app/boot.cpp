/*
 * Runs the start-up sequence of the background services: run_boot_task awaits its steps one after
 * another, since later ones use what earlier ones leave in the database and the scheduler. An
 * error a step returns is logged or dropped, and the next step goes on. Work of subsystems built
 * elsewhere goes through the functions in boot_seams(), so a replacement has to be in place before
 * the task reaches the step that calls it. The reconnect fan-out starts last and shares the hub in
 * AppState with the network relay.
 */
#include "app/boot.h"
#include "sync/background.h"

#include <nlohmann/json.hpp>

#include <set>

#include "account/manager.h"
#include "account/services.h"
#include "account/sweep.h"
#include "app/app_state.h"
#include "app/build_info.h"
#include "auth/rework/own_identity.h"
#include "app_exit/seams.h"
#include "sync/metadata_backfill.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/inline/cleanup.h"
#include "mail/outbox/recover.h"
#include "mail/storage/common.h"
#include "network/watcher.h"
#include "platform/change_events.h"
#include "platform/network_monitor.h"
#include "rt/task.h"
#include "rt/timeout.h"
#include "sync/locks.h"
#include "sync/neighbours.h"
#include "sync/pim_round.h"
#include "sync/reconnect.h"

namespace brimlet::app {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib";
constexpr std::string_view kAppconfigTarget = "brimlet_desktop_lib::appconfig::refresh";

// The coroutine reads `text` through the closure that made it, so the std::function has to outlive
// the awaited call. Functions kept in boot_seams() do, and spawned() keeps its own copy.
template <typename... Args>
std::function<asio::awaitable<std::expected<void, std::string>>(Args...)> failing(std::string text) {
  return [text](Args...) -> asio::awaitable<std::expected<void, std::string>> { co_return std::unexpected(text); };
}

// The relay and the fan-out meet only in the hub: the relay gets the network subscription and the
// hub, and run_with_window gets the same hub and the operation to run. Both are detached, so this
// returns at once.
void start_network_default(std::shared_ptr<AppState> state) {
  auto hub = state->reconnect_hub;
  rt::spawn_detached(network::run_online_relay(network::events().subscribe(), hub), "network relay");
  // The operation holds the shared_ptr, so AppState lives as long as the operation does, even
  // after the boot task has ended. A new context is built on each run.
  network::FanOutOperation operation = [state]() -> asio::awaitable<void> {
    sync::reconnect::FanOutContext ctx{state->pool, state->app_handle, state->scheduler, state->idle_manager,
                                       [state](std::string id) -> asio::awaitable<bool> {
                                         // The fan-out wants a yes or no: only Started counts as
                                         // yes, and every other outcome is reported as false.
                                         const auto outcome = co_await account::services::start_account_idle(*state, id);
                                         co_return outcome == account::services::StartIdleOutcome::Started;
                                       }};
    auto report = co_await sync::reconnect::fan_out(std::move(ctx));
    (void)report;
  };
  rt::spawn_detached(network::run_with_window(hub, network::kCoalesceWindow, std::move(operation), rt::system_clock()),
                     "reconnect fan-out");
}

BootSeams make_defaults() {
  BootSeams s;
  // Written out because failing() yields expected<void>, while this function's success value is a
  // ProvisioningRefresh.
  s.refresh_app_config = [](std::string) -> asio::awaitable<std::expected<ProvisioningRefresh, std::string>> {
    co_return std::unexpected(std::string("error.appconfig.unavailable: backend provisioning client"));
  };
  s.cleanup_orphan_blobs = failing<>("error.queue.unavailable: cleanup_orphan_blobs");
  s.refresh_send_as_all = failing<>("error.send_as.unavailable: refresh_all_on_boot");
  s.ou_calendar_sync = failing<std::string>("error.calendar.unavailable: organisation-unit calendars");
  // The one default that does real work: it starts the path monitor, then the relay and the
  // fan-out.
  s.start_network = [](std::shared_ptr<AppState> state) {
    network::start(platform::make_netlink_path_monitor());
    start_network_default(std::move(state));
  };
  return s;
}

// Turns an operation that can fail into an awaitable<void> fit for spawn_detached. `op` is taken
// by value so that the function and its captures stay in this coroutine's frame until the awaited
// call ends; a reference would dangle once the spawning statement is over.
asio::awaitable<void> spawned(std::function<asio::awaitable<std::expected<void, std::string>>()> op,
                              std::string what) {
  auto done = co_await op();
  if (!done) logging::debug(kTarget, "[lib] 부팅 {} 생략: {}", what, done.error());
}

// Runs as one immediate transaction. An OAuth account's SMTP row with port 587 and 'tls' becomes
// 'starttls'; port 465 with 'tls' stays. Corrected rows no longer match, so a second run changes 0
// rows and logs nothing.
asio::awaitable<void> correct_smtp_security(db::pool::PoolHandle pool) {
  auto tx = co_await db::pool::begin_immediate(pool);
  db::DbResult<std::int64_t> changed = tx ? db::execute(tx->conn(),
                                                       "UPDATE server_configs SET security = 'starttls', updated_at = ? "
                                                       "WHERE server_type = 'smtp' AND port IN (587, 25) AND security = "
                                                       "'tls' AND account_id IN (SELECT id FROM accounts WHERE auth_type "
                                                       "= 'oauth2')",
                                                       mail::storage::now_text())
                                          : db::DbResult<std::int64_t>(std::unexpected(tx.error()));
  // A failed commit replaces the row count with its error, so the count is logged only for changes
  // that were stored.
  if (changed) {
    auto committed = tx->commit();
    if (!committed) changed = std::unexpected(committed.error());
  }
  if (!changed) {
    logging::warn(kAppconfigTarget, "[appconfig/startup] smtp 587/25 security 보정 실패: {}", changed.error().text());
  } else if (*changed > 0) {
    logging::warn(kAppconfigTarget, "[appconfig/startup] smtp 587/25 implicit TLS 설정 보정 → starttls {}건", *changed);
  }
}

}  // namespace

// The stops capture copies of the managers' pointers and not `state`, so the reference is needed
// only during this call. Without a scheduler its seam keeps the value it had.
void install_sync_exit_seams(const AppState& state) {
  auto& seams = app_exit::seams();
  seams.idle_stop_all = [idle = state.idle_manager]() { return idle->stop_all(); };
  if (state.scheduler) seams.scheduler_stop_all = [scheduler = state.scheduler]() { return scheduler->stop_all(); };
  seams.bg_body_cancel_all = [bg = state.bg_bodies]() { return bg->cancel_all(); };
  seams.metadata_backfill_cancel_all = []() { return sync::metadata_backfill::cancel_all(); };
}

BootSeams& boot_seams() {
  // Never destroyed on purpose of lifetime: detached tasks may still call these functions while
  // static objects are being torn down at exit.
  static auto* s = new BootSeams(make_defaults());
  return *s;
}

// The SMTP correction needs no backend, so it goes first and does not wait behind slow requests.
// The e-mails are then refreshed one at a time, and a failure for one does not stop the others.
asio::awaitable<void> refresh_all_on_startup(std::shared_ptr<AppState> state) {
  co_await correct_smtp_security(state->pool);
  std::vector<std::string> emails;
  std::set<std::string> cached;
  {
    // The block ends the connection's life before the backend is asked, so none is held during the
    // requests and repair_dev_host_server_configs can acquire its own.
    auto conn = co_await state->pool->acquire();
    // An error from acquiring the connection or from the first query is handed on into `configs`,
    // so the single check below covers all three steps, and `accounts` holds a value whenever
    // `configs` does.
    auto accounts = conn ? db::query_texts(conn->get(), "SELECT DISTINCT email FROM accounts")
                         : db::DbResult<std::vector<std::string>>(std::unexpected(conn.error()));
    auto configs = accounts ? db::query_texts(conn->get(), "SELECT DISTINCT email FROM app_configs")
                            : db::DbResult<std::vector<std::string>>(std::unexpected(accounts.error()));
    if (!configs) {
      logging::warn(kAppconfigTarget, "[appconfig/startup] 대상 email 조회 실패: {}", configs.error().text());
      co_return;
    }
    emails = std::move(*accounts);
    cached.insert(configs->begin(), configs->end());
  }
  std::size_t saved = 0;
  for (const auto& email : emails) {
    auto refreshed = co_await boot_seams().refresh_app_config(email);
    if (!refreshed) {
      // With a row in app_configs the account goes on with old values, which deserves a warning;
      // without one there was nothing to refresh, so debug is enough.
      if (cached.contains(email)) {
        logging::warn(kAppconfigTarget, "[appconfig/startup] 서버 재조회 실패 email={}: {}", email, refreshed.error());
      } else {
        logging::debug(kAppconfigTarget, "[appconfig/startup] provisioning 미지원 email={} skip: {}", email,
                       refreshed.error());
      }
      continue;
    }
    // A failed save only keeps the e-mail out of the count; the servers in the answer are still
    // used for the host repair below.
    if (refreshed->save_error) {
      logging::warn(kAppconfigTarget, "[appconfig/startup] 캐시 갱신 실패 email={}: {}", email, *refreshed->save_error);
    } else {
      ++saved;
    }
    auto repaired = co_await repair_dev_host_server_configs(state->pool, email, std::move(refreshed->servers),
                                                            std::string(dev_imap_host()));
    if (!repaired) {
      logging::warn(kAppconfigTarget, "[appconfig/startup] 서버 설정 host 보정 실패 email={}: {}", email,
                    repaired.error());
    }
  }
  // With three e-mails, one failed fetch and one failed save, this logs 1/3. The event follows
  // only when at least one answer was stored.
  logging::info(kAppconfigTarget, "[appconfig/startup] provisioning 재조회 완료 {}/{}건", saved, emails.size());
  if (saved > 0) platform::emit_scoped_on_handle_with(state->app_handle, "appconfig", std::nullopt, nlohmann::json::object());
}

// `state` and `startup_cutoff` are taken by value and live in the coroutine frame, which keeps the
// references to the pool and the app handle valid across suspensions. `clock` is a reference and
// has to outlive the task.
asio::awaitable<void> run_boot_task(std::shared_ptr<AppState> state, std::string startup_cutoff, rt::Clock& clock) {
  auto& seams = boot_seams();
  const auto& pool = state->pool;
  const auto& app = state->app_handle;

  // 1. Provisioning, bounded as a whole: a silent backend must not hold the accounts' first sync back.
  auto refreshed = co_await rt::with_timeout(refresh_all_on_startup(state), kProvisioningLimit, clock);
  if (!refreshed) {
    logging::warn(kTarget, "[lib] 부팅 appconfig 재조회 {}s 타임아웃 — 옛 캐시로 정책 판정하며 sync/IDLE fan-out 진행",
                  kProvisioningLimit.count());
  } else {
    logging::debug(kTarget, "[lib] 부팅 appconfig 재조회 완료 — sync/IDLE fan-out 진행(최신 정책 캐시 반영)");
  }

  // 2. Sub accounts whose onboarding an earlier run left unfinished: one the user added since this start is still
  // in it.
  std::optional<std::string> started;
  // An empty text is passed on as no cutoff at all, not as a time.
  if (!startup_cutoff.empty()) started = startup_cutoff;
  auto swept = co_await account::sweep::sweep_incomplete_onboarding_internal(*state, started);
  if (!swept) {
    logging::warn(kTarget, "[lib] 부팅 sweep 실패 (best-effort): {}", swept.error().message);
  } else if (!swept->empty()) {
    logging::info(kTarget, "[lib] 부팅 sweep: 미완료 서브 계정 {}건 삭제 {}", swept->size(), nlohmann::json(*swept).dump());
  } else {
    logging::debug(kTarget, "[lib] 부팅 sweep: 정리 대상 없음");
  }

  // 3. Sends the previous run left unfinished; the cutoff in the store's own time form, so the text order holds.
  const auto cutoff = mail::storage::normalize_date_utc(startup_cutoff).value_or(startup_cutoff);
  // A cutoff that cannot be normalised is passed as received, so the recovery runs either way.
  auto recovered = co_await mail::outbox::recover_interrupted_sends(pool, cutoff, mail::storage::now_text());
  if (!recovered) {
    logging::warn(kTarget, "[lib] 부팅 발신 좀비 복구 실패 (best-effort): {}", recovered.error());
  } else if (recovered->interrupted + recovered->not_started > 0) {
    platform::emit_scoped_on_handle_with(app, "mail", std::nullopt, nlohmann::json::object());
  }

  // 4. Operation queues: blobs, kicks, the inline-file sweep, sends that failed for lack of a connection.
  const auto& n = sync::neighbours::get();
  auto accounts = co_await account::manager::list_accounts(pool);
  if (!accounts) {
    logging::warn(kTarget, "[lib] op_queue 부팅 킥 — 계정 조회 실패 (best-effort): {}", accounts.error().message);
  } else {
    // Awaited before the first kick, so this cleanup has ended when the loop below starts on the
    // queues.
    auto cleaned = co_await seams.cleanup_orphan_blobs();
    if (!cleaned) logging::debug(kTarget, "[lib] 부팅 blob 정리 생략: {}", cleaned.error());
    for (const auto& a : *accounts) {
      auto kicked = co_await n.op_queue_kick(pool, app, a.id);
      if (!kicked) logging::debug(kTarget, "[lib] op_queue 부팅 킥 생략 account={}: {}", a.id, kicked.error());
    }
    rt::spawn_detached(sync::background_executor(), mail::inline_images::startup_attachment_sweep(pool),
                       "attachment sweep");
    // A second loop, so that every account's queue has been kicked before the first resend is
    // tried.
    for (const auto& a : *accounts) {
      auto resent = co_await n.retry_unreachable_sends(pool, app, a.id);
      if (!resent) logging::debug(kTarget, "[lib] 부팅 재전송 생략 account={}: {}", a.id, resent.error());
    }
  }

  // 5. Pending settings pushes of the main account.
  const bool settings_swept = co_await n.settings_sweep_for_main(pool, "boot");
  (void)settings_swept;

  // 6. Schedules for every account with an interval.
  if (state->scheduler) co_await state->scheduler->reconfigure_all();

  // 7. One-off refreshes, not awaited.
  const auto background = sync::background_executor();
  rt::spawn_detached(background, spawned(seams.refresh_send_as_all, "send-as refresh"), "boot send-as refresh");
  // The own-identity start-up task (backend registration of the identities the main account owns) runs once the
  // schedules exist; it needs the backend client, which unit runs of the boot task leave out.
  if (state->http) auth::rework::own_identity::spawn_startup_task(app, pool, state->http);

  // 8. IDLE and one first sync per account: a schedule is woken; without one, a calendar/task/contact round.
  auto listed = co_await account::manager::list_accounts(pool);
  // The accounts are read again because the list of step 4 may have failed and is older by several
  // awaited steps.
  if (!listed) {
    logging::warn(kTarget, "[lib] 부팅 fan-out 계정 조회 실패: {}", listed.error().message);
  } else {
    logging::info(kTarget, "[lib] 부팅 fan-out: {}개 계정 IDLE·초기 sync 시작", listed->size());
    for (const auto& a : *listed) {
      // The outcome is not needed: an account whose IDLE does not start still gets its first sync
      // below.
      const auto idle = co_await account::services::start_account_idle(*state, a.id);
      (void)idle;
      // The id is copied because `a` belongs to a list that ends with the boot task, while this
      // detached call may still be running.
      rt::spawn_detached(background, spawned([id = a.id] { return boot_seams().ou_calendar_sync(id); }, "ou calendar"),
                         "boot ou calendar");
      // Starting from NoSchedule makes a missing scheduler and an account without a schedule take
      // the same path, the PIM round below. The schedules must already be configured by step 6, or
      // trigger_now could not find them.
      auto answer = sync::scheduler::TriggerOutcome::NoSchedule;
      if (state->scheduler) {
        const auto triggered = co_await state->scheduler->trigger_now(a.id);
        answer = triggered;
      }
      if (answer == sync::scheduler::TriggerOutcome::NoSchedule) {
        sync::scheduler::spawn_pim_sync(pool, app, a.id, "lib boot fan-out", sync::locks::account_cancel_token(a.id));
      }
    }
  }

  // 9-10. The network watcher, the relay of its returns to the hub, and the hub's fan-out.
  seams.start_network(state);
}

}  // namespace brimlet::app
