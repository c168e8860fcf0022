/*
 * Keeps a table of per-account tasks, each of which waits, runs one round through the injected
 * runner and turns its result into status and mail events. The table sits behind an async mutex
 * that is held just for lookups and edits, never while a task is being stopped. A task and its
 * table entry share one ScheduleShared: callers wake, stop or query the task through it, and the
 * task writes its running flag and last success time there. Starting an account first stops its
 * previous schedule, so every start begins with fresh shared state.
 */
#include "sync/scheduler.h"
#include "sync/store_health.h"

#include <nlohmann/json.hpp>

#include <asio/this_coro.hpp>

#include <limits>

#include "account/main_resolver.h"
#include "db/sqlite.h"
#include "db/write_health.h"
#include "logging/log.h"
#include "platform/change_events.h"
#include "rt/errors.h"
#include "rt/runtime.h"
#include "rt/select.h"
#include "settings/repo.h"
#include "sync/neighbours.h"

namespace brimlet::sync::scheduler {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::sync::scheduler";

// These strings go into the status event's JSON, so changing one changes what the web UI receives.
// The final return covers values outside the enum.
std::string_view status_name(SyncStatusKind s) {
  switch (s) {
    case SyncStatusKind::Idle: return "idle";
    case SyncStatusKind::Syncing: return "syncing";
    case SyncStatusKind::Error: return "error";
  }
  return "idle";
}

// Works for the main account alone; every other account returns early. The parameters are taken by
// value because the coroutine is started detached and outlives the round that spawned it.
asio::awaitable<void> post_round_settings_sweep(db::pool::PoolHandle pool, std::string account_id) {
  auto main = co_await account::main_resolver::current_main(pool);
  if (!main) {
    logging::warn(kTarget, "[Scheduler] settings sweep main 조회 실패 — skip account={}: {}", account_id,
                  main.error().message);
    co_return;
  }
  // The outer check above covers a failed lookup; here the inner optional is empty when no main
  // account exists.
  if (!*main || **main != account_id) co_return;
  settings::SettingsRepo repo(pool);
  const bool bootstrapped = co_await repo.is_bootstrapped();
  const auto& n = neighbours::get();
  // Settings that were never bootstrapped get a pull before the push. A failed pull is just logged
  // and the push step is called regardless.
  if (!bootstrapped) {
    auto pulled = co_await n.settings_run_pull(account_id);
    if (!pulled) logging::debug(kTarget, "[settings::orchestrator] 게이트 복구 pull 실패 account={}: {}", account_id, pulled.error());
  }
  co_await n.settings_sweep_pending_push(account_id, "Scheduler");
}

// Everything a schedule task needs, owned by the task's own coroutine frame, so it needs no
// reference back to the scheduler object.
struct TaskInputs {
  std::optional<platform::AppHandle> app;
  db::pool::PoolHandle pool;
  std::shared_ptr<bg_body::BgBodyManager> bg_bodies;
  std::shared_ptr<mail::idle::IdleManager> idle;
  Runner runner;
  std::string account_id;
  std::uint64_t interval_secs;
  std::shared_ptr<ScheduleShared> shared;
  // Not owned: the clock must outlive the task.
  rt::Clock* clock;
  asio::any_io_executor executor;
};

// One round inside the schedule task. Exceptions of the runner are caught like a panic and reported; an abort of
// the task (the cancellation) passes through after the web UI was told that nothing runs any more.
asio::awaitable<void> scheduled_round(const TaskInputs& in) {
  auto& shared = *in.shared;
  const auto& id = in.account_id;
  bool expected = false;
  // Claims the flag atomically. The schedule loop awaits each round, so it does not overlap
  // itself; the flag is also what trigger_now and get_status read. Every path after this point has
  // to clear it, or all later rounds of this schedule would be skipped.
  if (!shared.running.compare_exchange_strong(expected, true)) {
    logging::info(kTarget, "[Scheduler] {} 동기화 진행 중, 건너뜀", id);
    co_return;
  }
  emit_sync_status(in.app, id, SyncStatusKind::Syncing, shared.last_synced_copy(), std::nullopt);
  RoundResult result;
  std::exception_ptr aborted;
  try {
    RoundContext ctx{in.pool, id, in.app, in.bg_bodies, in.idle, in.clock};
    result = co_await in.runner(std::move(ctx));
  } catch (...) {
    auto e = std::current_exception();
    if (rt::is_cancellation(e)) {
      aborted = e;
    } else {
      // Rethrowing is the way to reach the exception's text; something not derived from
      // std::exception keeps the placeholder.
      std::string message = "unknown panic";
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        message = ex.what();
      } catch (...) {
      }
      logging::error(kTarget, "[Scheduler] {} run_sync panic 감지 — 루프 유지: {}", id, message);
      // The exception becomes an ordinary failed result, so it takes the same reporting path below
      // and the schedule loop goes on to its next tick.
      result = std::unexpected("error.sync.imap_sync_failed: panic: " + message);
    }
  }
  if (aborted) {
    // The round was cut off (its schedule is being stopped): the web UI must not stay at "syncing".
    shared.running.store(false);
    emit_sync_status(in.app, id, SyncStatusKind::Idle, shared.last_synced_copy(), std::nullopt);
    std::rethrow_exception(aborted);
  }
  if (result) {
    const auto now = now_rfc3339();
    {
      // The lock is confined to this block and released before the event goes out. The event
      // carries the same time string that get_status will return.
      std::lock_guard lock(shared.last_synced_mutex);
      shared.last_synced = now;
    }
    emit_sync_status(in.app, id, SyncStatusKind::Idle, now, std::nullopt);
    logging::info(kTarget, "[Scheduler] {} 동기화 완료: {} 메일", id, *result);
    if (in.app) platform::emit_scoped_on_handle_with(*in.app, "mail", id, {{"phase", "complete"}});
  } else if (provider::is_cancelled_text(result.error())) {
    // A cancelled round sends no mail change event and leaves the last success time as it was.
    logging::debug(kTarget, "[Scheduler] {} 동기화 취소됨 (계정 정지)", id);
    // Nothing is reported as failed, but the web UI leaves "syncing".
    emit_sync_status(in.app, id, SyncStatusKind::Idle, shared.last_synced_copy(), std::nullopt);
  } else {
    const auto& error = result.error();
    emit_sync_status(in.app, id, SyncStatusKind::Error, shared.last_synced_copy(), error);
    logging::error(kTarget, "[Scheduler] {} 동기화 실패: {}", id, error);
    // This event comes on top of the error status already sent, and carries the bare account id as
    // its payload.
    if (provider::is_auth_text(error) && in.app) {
      logging::warn(kTarget, "[Scheduler] {} 인증 실패 — 재인증 필요 이벤트 발행", id);
      (void)in.app->emit_all("oauth_reauth_required", nlohmann::json(id));
    }
    if (in.app) platform::emit_scoped_on_handle_with(*in.app, "mail", id, {{"phase", "partial"}});
  }
  shared.running.store(false);
  // Reached after success, failure and a cancelled result, but not after an abort, which has
  // rethrown by now. Running detached, a slow sweep does not hold back the next tick.
  if (in.app) rt::spawn_detached(in.executor, post_round_settings_sweep(in.pool, id), "settings sweep");
}

asio::awaitable<void> schedule_task(TaskInputs in) {
  auto& shared = *in.shared;
  auto& clock = *in.clock;
  const auto period = interval_duration(in.interval_secs);
  // With an interval of 300 s the first tick falls between 300 s and just under 330 s after the
  // start.
  auto due = saturating_add(saturating_add(clock.now(), period), first_tick_offset(in.account_id, in.interval_secs));
  for (;;) {
    // The due time is absolute and was set before the round ran, so the round's length counts
    // against the interval. With a 60 s period, a round taken at 100 s sets due to 160 s; if it
    // ends at 200 s, this sleep finishes at once and the next due time becomes 260 s.
    auto woke = co_await rt::select(shared.stop.cancelled(), shared.wake.notified(), clock.sleep_until(due));
    // Everything that is ready, acted on in priority order: stop, then wake, then tick.
    if (shared.stop.is_cancelled()) {
      logging::info(kTarget, "[Scheduler] {} 스케줄러 종료", in.account_id);
      co_return;
    }
    // When the tick ended the wait but a wake is pending too, try_notified consumes it here, so
    // one round answers both instead of two running back to back.
    const bool wake_due = woke[1] || shared.wake.try_notified();
    const auto now = clock.now();
    if (wake_due) {
      due = saturating_add(now, period);
      logging::info(kTarget, "[Scheduler] {} 즉시 tick (reason=reconnect)", in.account_id);
    } else if (woke[2] || now >= due) {
      due = next_tick(due, now, period);
    } else {
      // Neither a wake nor a tick was really due, so the loop waits again with the due time
      // unchanged.
      continue;
    }
    co_await scheduled_round(in);
  }
}

}  // namespace

std::string_view trigger_outcome_name(TriggerOutcome outcome) {
  switch (outcome) {
    case TriggerOutcome::Triggered: return "Triggered";
    case TriggerOutcome::RerunQueued: return "RerunQueued";
    case TriggerOutcome::NoSchedule: return "NoSchedule";
  }
  return "NoSchedule";
}

// The ordered type keeps the fields in this order. Missing values are written as null rather than
// left out, so all four keys are present.
nlohmann::ordered_json sync_state_json(const SyncState& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["account_id"] = s.account_id;
  j["status"] = status_name(s.status);
  j["last_synced"] = s.last_synced ? nlohmann::ordered_json(*s.last_synced) : nlohmann::ordered_json(nullptr);
  j["error"] = s.error ? nlohmann::ordered_json(*s.error) : nlohmann::ordered_json(nullptr);
  return j;
}

// While writes fail for a full disk, an idle state turns into an error and an existing error text
// is replaced by the disk key. Syncing passes unchanged, and so does the last success time.
SyncState with_store_health(SyncState state) {
  if (state.status == SyncStatusKind::Syncing || !db::write_health::is_full()) return state;
  state.status = SyncStatusKind::Error;
  // The key alone: the database's own wording of the failed write stays in the log where it was noted.
  state.error = std::string(kDiskFullKey);
  return state;
}

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  // Iterating as unsigned char matters: a signed char above 0x7F would be sign-extended and flip
  // the upper bits of the hash. The multiplication wraps modulo 2^64 by design.
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::chrono::milliseconds first_tick_offset(std::string_view account_id, std::uint64_t interval_secs) {
  // Clamping to 1 to 30 s keeps the modulo below from dividing by zero and the product from
  // overflowing. An interval of 0 gives a span of 1000 ms, 10 gives 10000 ms, and 300 gives 30000
  // ms.
  const std::uint64_t span = std::min<std::uint64_t>(std::max<std::uint64_t>(interval_secs, 1), 30) * 1000;
  return std::chrono::milliseconds(static_cast<std::int64_t>(fnv1a64(account_id) % span));
}

rt::Clock::duration interval_duration(std::uint64_t interval_secs) {
  using D = rt::Clock::duration;
  // The cast rounds down, so a count below this limit converts without overflow.
  constexpr auto kMaxSecs =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(D::max()).count());
  if (interval_secs >= kMaxSecs) return D::max();
  return std::chrono::duration_cast<D>(std::chrono::seconds(static_cast<std::int64_t>(interval_secs)));
}

rt::Clock::time_point saturating_add(rt::Clock::time_point t, rt::Clock::duration d) {
  const auto end = rt::Clock::time_point::max();
  // Compares against end - d because computing t + d first could itself overflow. Negative
  // durations are not saturated.
  if (d.count() > 0 && t > end - d) return end;
  return t + d;
}

rt::Clock::time_point next_tick(rt::Clock::time_point due, rt::Clock::time_point taken, rt::Clock::duration period) {
  // With a 60 s period, a tick due at 100 s but taken at 250 s is followed by one at 310 s. A tick
  // taken slightly early counts from its due time, so the schedule does not drift forward.
  return saturating_add(taken > due ? taken : due, period);
}

void emit_sync_status(const std::optional<platform::AppHandle>& app, const std::string& account_id,
                      SyncStatusKind status, std::optional<std::string> last_synced, std::optional<std::string> error) {
  // Without an app handle there is nobody to tell. A failed emit is ignored, so it cannot fail the
  // round.
  if (!app) return;
  (void)app->emit_all("sync:status_changed",
                      sync_state_json(with_store_health({account_id, status, std::move(last_synced), std::move(error)})));
}

SyncScheduler::SyncScheduler(std::optional<platform::AppHandle> app, db::pool::PoolHandle pool,
                             std::shared_ptr<bg_body::BgBodyManager> bg_bodies,
                             std::shared_ptr<mail::idle::IdleManager> idle, Runner runner, rt::Clock& clock,
                             std::optional<asio::any_io_executor> executor)
    : pool_(std::move(pool)),
      app_(std::move(app)),
      bg_bodies_(std::move(bg_bodies)),
      idle_(std::move(idle)),
      runner_(std::move(runner)),
      clock_(&clock),
      executor_(std::move(executor)) {
  // An empty runner means the real sync; passing another one replaces the round while keeping the
  // scheduling. The clock is held by address and must outlive this object.
  if (!runner_) runner_ = [](RoundContext ctx) { return run_sync(std::move(ctx)); };
}

asio::awaitable<void> SyncScheduler::start_account(std::string account_id, std::uint64_t interval_secs) {
  // Runs before the table lock is taken, since stop_account locks the same mutex itself and may
  // then wait out the grace period.
  co_await stop_account(account_id);
  auto shared = std::make_shared<ScheduleShared>();
  const auto executor = executor_ ? *executor_ : rt::process_executor();
  TaskInputs inputs{app_, pool_, bg_bodies_, idle_, runner_, account_id, interval_secs, shared, clock_, executor};
  AccountSchedule schedule{rt::spawn(executor, schedule_task(std::move(inputs))), StopSender(shared), shared,
                           interval_secs};
  {
    auto guard = co_await table_mutex_->lock();
    // A concurrent start's entry is replaced; dropping it stops its task at its next wait.
    (*schedules_)[account_id] = std::move(schedule);
  }
  logging::info(kTarget, "[Scheduler] {} 스케줄러 시작 ({}초 간격)", account_id, interval_secs);
}

asio::awaitable<void> SyncScheduler::stop_account(std::string account_id) {
  std::optional<AccountSchedule> entry;
  {
    auto guard = co_await table_mutex_->lock();
    auto it = schedules_->find(account_id);
    if (it != schedules_->end()) {
      // Moving the entry out also empties the StopSender left in the table, so the erase below
      // sends nothing. The stop comes from shutdown_schedule, after the lock is released, and
      // other accounts' calls are not held up by the wait.
      entry.emplace(std::move(it->second));
      schedules_->erase(it);
    }
  }
  if (entry) co_await shutdown_schedule(account_id, std::move(*entry), *clock_);
}

asio::awaitable<void> SyncScheduler::stop_all() {
  std::unordered_map<std::string, AccountSchedule> entries;
  {
    auto guard = co_await table_mutex_->lock();
    // Empties the table in one step, so a schedule started afterwards is not touched by this stop.
    entries.swap(*schedules_);
  }
  const auto executor = executor_ ? *executor_ : rt::process_executor();
  std::vector<rt::TaskHandle<bool>> stops;
  // Each shutdown is its own task, so the grace periods overlap: six busy accounts take roughly
  // 500 ms rather than 3 s. Id and schedule are passed by value, so each task owns them.
  for (auto& [id, schedule] : entries) stops.push_back(rt::spawn(executor, shutdown_schedule(id, std::move(schedule), *clock_)));
  for (auto& stop : stops) {
    auto joined = co_await stop.join();
    (void)joined;
  }
}

asio::awaitable<void> SyncScheduler::reconfigure_all() {
  // All rows are collected first, so the connection and statement are gone before any schedule is
  // started. A read error returns without restarting anything, even if some rows were already
  // read.
  std::vector<std::pair<std::string, std::int64_t>> rows;
  {
    auto conn = co_await pool_->acquire();
    if (!conn) {
      logging::error(kTarget, "[Scheduler] 계정 목록 조회 실패: {}", conn.error().text());
      co_return;
    }
    auto stmt = conn->get().prepare("SELECT id, sync_interval_secs FROM accounts");
    if (!stmt) {
      logging::error(kTarget, "[Scheduler] 계정 목록 조회 실패: {}", stmt.error().text());
      co_return;
    }
    for (;;) {
      auto row = stmt->step();
      if (!row) {
        logging::error(kTarget, "[Scheduler] 계정 목록 조회 실패: {}", row.error().text());
        co_return;
      }
      if (!*row) break;
      rows.emplace_back(stmt->column_text(0), stmt->column_int(1));
    }
  }
  for (const auto& [id, interval] : rows) {
    // The check precedes the cast, since a negative interval would become a huge unsigned one.
    if (interval >= 1) co_await start_account(id, static_cast<std::uint64_t>(interval));
  }
}

asio::awaitable<TriggerOutcome> SyncScheduler::trigger_now(std::string account_id) {
  auto guard = co_await table_mutex_->lock();
  auto it = schedules_->find(account_id);
  if (it == schedules_->end()) co_return TriggerOutcome::NoSchedule;
  // Read before the wake is sent: afterwards the woken task might already have set the flag, and a
  // plain trigger would be reported as RerunQueued.
  const bool running = it->second.shared->running.load();
  it->second.shared->wake.notify_one();
  co_return running ? TriggerOutcome::RerunQueued : TriggerOutcome::Triggered;
}

asio::awaitable<std::optional<ScheduleStatus>> SyncScheduler::get_status(std::string account_id) {
  auto guard = co_await table_mutex_->lock();
  auto it = schedules_->find(account_id);
  // No value means no schedule. A status without a last success time means that no round has
  // succeeded since this schedule was started, because a restart discards the earlier time.
  if (it == schedules_->end()) co_return std::nullopt;
  co_return ScheduleStatus{it->second.shared->running.load(), it->second.shared->last_synced_copy()};
}

asio::awaitable<bool> SyncScheduler::has_schedule(std::string account_id) {
  auto guard = co_await table_mutex_->lock();
  co_return schedules_->contains(account_id);
}

asio::awaitable<bool> shutdown_schedule(std::string account_id, AccountSchedule schedule, rt::Clock& clock) {
  schedule.stop_tx.send();
  // The task looks at the stop token between rounds, so a waiting task ends quickly while one
  // inside a long round uses up the grace. The abort then reaches scheduled_round as a
  // cancellation, which resets the status to idle.
  auto joined = co_await schedule.handle.join_for(SyncScheduler::kStopGrace, clock);
  if (!joined) {
    schedule.handle.abort();
    logging::info(kTarget, "[Scheduler] {} 스케줄러 강제 중지 (유예 {}ms 내 미종료 — sync 진행 중)", account_id,
                  SyncScheduler::kStopGrace.count());
    co_return false;
  }
  // The outer optional says whether the task ended in time, the inner result how it ended. A task
  // that ended with an exception still counts as stopped and returns true.
  if (*joined) {
    logging::info(kTarget, "[Scheduler] {} 스케줄러 정상 종료", account_id);
  } else {
    logging::warn(kTarget, "[Scheduler] {} 스케줄러 태스크가 비정상 종료 (패닉/외부 취소): {}", account_id,
                  joined->error().what());
  }
  co_return true;
}

}  // namespace brimlet::sync::scheduler
