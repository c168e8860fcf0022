#include "calendar/reminders/scheduler.h"

#include <nlohmann/json.hpp>

#include <set>

#include "calendar/reminders/candidates.h"
#include "calendar/reminders/notices.h"
#include "logging/log.h"
#include "notifications/backend.h"
#include "notifications/gate.h"
#include "rt/select.h"

namespace brimlet::calendar::reminders {
namespace {

constexpr std::string_view kSchedulerTarget = "brimlet_desktop_lib::calendar::reminders";
constexpr std::string_view kMainWindow = "main";

// Cut to whole microseconds. Each call reads the clock anew, so a fired_at can be later than the
// now its pass began with.
Instant wall_now(const ReminderContext& context) {
  return std::chrono::time_point_cast<std::chrono::microseconds>(context.wall->now());
}

// Records first, shows second: if the process stops between the two, the alert is lost rather than
// rung twice. True means this call wrote the row, even if the notice was switched off or the
// window could not be told. False means nothing was shown.
asio::awaitable<bool> fire_alert(const ReminderContext& context, const DueAlert& alert) {
  const std::string fired_at = storage::alert_utc_text(wall_now(context));
  // Filled by position, so the values must stay in the order of the record's members.
  storage::FiredEventAlert row{alert.account_id, alert.event_id,  alert.event_uid,
                               alert.instance_begin, storage::alert_utc_text(alert.alarm_time),
                               alert.minutes,    fired_at,        alert.title,
                               alert.location,   storage::alert_utc_text(alert.begin), alert.all_day};
  {
    // Lives only to the end of this block, so no connection is held while the switch lookup below
    // awaits the pool.
    auto conn = co_await context.pool->acquire();
    if (!conn) {
      logging::warn(kSchedulerTarget, "[reminders] fired 기록 실패 (발화 skip): {}", conn.error().text());
      co_return false;
    }
    auto written = storage::upsert_fired_alert(conn->get(), row);
    if (!written) {
      logging::warn(kSchedulerTarget, "[reminders] fired 기록 실패 (발화 skip): {}", written.error().text());
      co_return false;
    }
    // A row fired or dismissed meanwhile (a command, another writer) stays as it is, and says nothing again.
    if (!*written) co_return false;
  }
  // The device switch silences the OS notice alone; the main window gets its event either way.
  const bool allowed = co_await notifications::os_notifications_enabled(context.pool, "device", "reminderOsNotification");
  if (allowed) notifications::NotificationBackend(context.app).publish(event_notice(alert));
  auto emitted = context.app.emit_to(kMainWindow, "calendar:reminder_fire", reminder_fire_payload(alert));
  if (!emitted) logging::warn(kSchedulerTarget, "[reminders] reminder_fire emit 실패: {}", emitted.error());
  co_return true;
}

asio::awaitable<bool> fire_todo_alert(const ReminderContext& context, const TodoDueAlert& alert) {
  const std::string fired_at = storage::alert_utc_text(wall_now(context));
  storage::FiredTodoAlert row{alert.account_id, alert.todo_id, alert.todo_uid,
                              storage::alert_utc_text(alert.alarm_time), fired_at, alert.title,
                              alert.due ? std::optional(storage::alert_utc_text(*alert.due)) : std::nullopt};
  {
    auto conn = co_await context.pool->acquire();
    if (!conn) {
      logging::warn(kSchedulerTarget, "[reminders] 할일 fired 기록 실패 (발화 skip): {}", conn.error().text());
      co_return false;
    }
    auto written = storage::upsert_fired_todo_alert(conn->get(), row);
    if (!written) {
      logging::warn(kSchedulerTarget, "[reminders] 할일 fired 기록 실패 (발화 skip): {}", written.error().text());
      co_return false;
    }
    if (!*written) co_return false;
  }
  const bool allowed =
      co_await notifications::os_notifications_enabled(context.pool, "device", "todoReminderOsNotification");
  if (allowed) notifications::NotificationBackend(context.app).publish(todo_notice(alert));
  auto emitted = context.app.emit_to(kMainWindow, "todo:reminder_fire", todo_reminder_fire_payload(alert));
  if (!emitted) logging::warn(kSchedulerTarget, "[reminders] todo:reminder_fire emit 실패: {}", emitted.error());
  co_return true;
}

}  // namespace

// Test and update happen under one lock, so two passes cannot take the same turn. The first call
// takes it, as last_ is empty. With kLongestSleep at one minute, a turn taken at 12:00:00 is
// refused at 12:00:40 and given again at 12:01:00.
bool PurgeTurn::take(Instant now) {
  std::lock_guard lock(mutex_);
  // A clock set back purges at once: the cutoff follows now.
  if (last_ && now >= *last_ && now - *last_ < kLongestSleep) return false;
  // Also moves backwards with a clock set back, so the next interval counts from the new time.
  last_ = now;
  return true;
}

asio::awaitable<PassOutcome> run_reminder_pass(const ReminderContext& context) {
  const Instant now = wall_now(context);
  PassOutcome outcome;

  // Events: candidates, their ledger rows, the due alarms.
  std::vector<InstanceWithAlarms> candidates;
  // None means the ledger could not be read, and nothing of that kind fires. An empty list means
  // it was read and holds no rows, so whatever is due fires. The two must not be merged.
  std::optional<std::vector<storage::PersistedAlert>> event_ledger;
  std::vector<TodoWithAlarms> todos;
  std::optional<std::vector<storage::PersistedTodoAlert>> todo_ledger;
  std::optional<Instant> next_instant_alarm, next_scheduled;
  {
    auto conn = co_await context.pool->acquire();
    if (!conn) {
      logging::warn(kSchedulerTarget, "[reminders] candidate 조회 실패: {}", conn.error().text());
    } else {
      // The alarms tied to an occurrence's start or end whose instant has come.
      auto come = context.alarm_schedule->due(conn->get(), now);
      // A failure here costs only the start and end alarms; those at their own instants are still
      // looked up below.
      if (!come) {
        logging::warn(kSchedulerTarget, "[reminders] candidate 조회 실패: {}", come.error());
      } else {
        candidates = std::move(come->candidates);
        next_scheduled = come->next;
      }
      // Alarms at instants of their own ring with the occurrence that owns them, wherever it lies.
      auto owned = owned_instant_candidates(conn->get(), *context.instant_alarms, now);
      if (!owned) {
        logging::warn(kSchedulerTarget, "[reminders] 고유 시각 알림 조회 실패: {}", owned.error());
      } else {
        // Joined to the same list, so one ledger lookup and one selection cover both sorts of
        // alarm.
        for (auto& c : owned->candidates) candidates.push_back(std::move(c));
        next_instant_alarm = owned->next;
      }
      // Sets, because an occurrence may come from both sources: it then asks for its ledger rows
      // once.
      std::set<storage::EventAlertKey> keys;
      std::set<storage::EventInstantKey> instant_keys;
      for (const auto& c : candidates) {
        keys.emplace(c.account_id, c.uid, c.begin_time);
        // An alarm at an instant of its own is held by its instant, whichever occurrence rang it.
        for (const auto& trigger : c.alarms) {
          if (trigger.anchor != caldav::ical::EventTrigger::Anchor::instant) continue;
          if (const auto at = alarm_instant(c, trigger))
            instant_keys.emplace(c.account_id, c.uid, storage::alert_utc_text(*at));
        }
      }
      // Affects the log only; the full key lists are passed on below whatever their number.
      if (keys.size() + instant_keys.size() > storage::kEventAlertKeyCap)
        logging::debug(kSchedulerTarget, "[reminders] candidate 키 {}개 > cap({}) — 전수 로드 fallback",
                       keys.size() + instant_keys.size(), storage::kEventAlertKeyCap);
      auto rows = storage::list_relevant_alerts(
          conn->get(), std::vector<storage::EventAlertKey>(keys.begin(), keys.end()),
          std::vector<storage::EventInstantKey>(instant_keys.begin(), instant_keys.end()));
      // Without the ledger every known alarm would look new and ring again: this pass fires no event alarm.
      if (rows) {
        event_ledger = std::move(*rows);
      } else {
        logging::warn(kSchedulerTarget, "[reminders] 알림 원장 조회 실패 — 이번 pass 일정 발화 보류: {}",
                      rows.error().text());
      }

      todos = list_todos_with_alarms(conn->get());
      std::set<storage::TodoAlertKey> todo_keys;
      for (const auto& t : todos) todo_keys.emplace(t.account_id, t.uid);
      if (todo_keys.size() > storage::kTodoAlertKeyCap)
        logging::debug(kSchedulerTarget, "[reminders] todo candidate 키 {}개 > cap({}) — 전수 로드 fallback",
                       todo_keys.size(), storage::kTodoAlertKeyCap);
      auto todo_rows = storage::list_relevant_todo_alerts(
          conn->get(), std::vector<storage::TodoAlertKey>(todo_keys.begin(), todo_keys.end()));
      // Judged apart from the event ledger: if only this read fails, event alarms still ring.
      if (todo_rows) {
        todo_ledger = std::move(*todo_rows);
      } else {
        logging::warn(kSchedulerTarget, "[reminders] 할일 알림 원장 조회 실패 — 이번 pass 할일 발화 보류: {}",
                      todo_rows.error().text());
      }
    }
  }

  std::optional<Instant> event_future, todo_future;
  // What no longer needs a pass: the alarms the ledger holds and those rung now.
  std::set<LedgerKey> settled;
  if (event_ledger) {
    auto selection = select_due_event_alerts(candidates, *event_ledger, now);
    event_future = selection.earliest_future;
    // Takes the earliest of three instants. If the selection says 10:30, the instant index 10:10
    // and the schedule nothing, event_future becomes 10:10.
    for (const auto next : {next_instant_alarm, next_scheduled})
      if (next && (!event_future || *next < *event_future)) event_future = next;
    if (!selection.due.empty())
      logging::debug(kSchedulerTarget, "[reminders] 발화 대상 {}건", selection.due.size());
    for (const auto& row : *event_ledger) settled.insert(ledger_key(row));
    for (const auto& alert : selection.due) {
      // Alerts fire one after another. One whose row could not be written stays out of settled, so
      // the indexes are not told it has rung.
      const bool fired = co_await fire_alert(context, alert);
      if (fired) {
        ++outcome.fired_events;
        settled.insert(ledger_key(alert));
      }
    }
  }
  // Must follow the firing, so that settled includes what has just rung, and uses the now that the
  // alarms were taken with. If the event ledger was not read, settled is empty and no alarm is
  // reported as done.
  context.alarm_schedule->settle(now, settled);
  context.instant_alarms->settle(now, settled);
  if (todo_ledger) {
    auto selection = select_due_todo_alerts(todos, *todo_ledger, now);
    todo_future = selection.earliest_future;
    if (!selection.due.empty())
      logging::debug(kSchedulerTarget, "[reminders] 할일 발화 대상 {}건", selection.due.size());
    for (const auto& alert : selection.due) {
      const bool fired = co_await fire_todo_alert(context, alert);
      if (fired) ++outcome.fired_todos;
    }
  }

  // The turn is spent before a connection is sought; if none comes, the purge waits for a later
  // turn.
  if (context.purge_turn->take(now)) {
    auto conn = co_await context.pool->acquire();
    if (conn) {
      const std::string cutoff = storage::alert_utc_text(now - kPurgeAge);
      auto purged = storage::purge_calendar_alerts(conn->get(), cutoff);
      if (purged && *purged > 0) logging::debug(kSchedulerTarget, "[reminders] GC {}건 정리", *purged);
      auto todo_purged = storage::purge_todo_alerts(conn->get(), cutoff);
      if (todo_purged && *todo_purged > 0) logging::debug(kSchedulerTarget, "[reminders] 할일 GC {}건 정리", *todo_purged);
    }
  }
  // Reckoned from the start of the pass, not its end; the loop allows for the time that has gone
  // by since.
  outcome.wake = wake_time(now, event_future, todo_future);
  co_return outcome;
}

// The context and the signal are taken by value, so the coroutine keeps its shared parts alive.
// The two clocks are plain pointers and must outlive the loop.
asio::awaitable<void> run_reminder_scheduler(ReminderContext context, std::shared_ptr<rt::Notify> reminder_wake) {
  logging::info(kSchedulerTarget, "[reminders] 스케줄러 루프 시작");
  for (;;) {
    auto pass = co_await run_reminder_pass(context);
    // Subtracting a fresh reading takes the pass's own duration off the wait. With wake at
    // 10:01:00, a pass ending at 10:00:20 sleeps 40 s; one ending at 10:01:05 gives -5 s and
    // sleeps kShortSleep instead.
    auto sleep = std::chrono::duration_cast<rt::Clock::duration>(pass.wake - wall_now(context));
    if (sleep < rt::Clock::duration::zero()) sleep = kShortSleep;
    // Whichever comes first ends the wait, and both lead to the same full pass. Index 1 is the
    // signal, the second argument.
    auto woke = co_await rt::select(context.clock->sleep_for(sleep), reminder_wake->notified());
    if (woke[1]) logging::debug(kSchedulerTarget, "[reminders] wake 신호 — 즉시 재스캔");
  }
}

}  // namespace brimlet::calendar::reminders
