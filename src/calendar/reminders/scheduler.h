#pragma once
// The reminder scheduler: one task for the life of the process. Each pass takes the alarms whose instant has come
// from what it keeps of the calendar store (read again when the store changes), records each in the alert ledger,
// posts its notice when the device switches allow, announces it to the main window, purges old rows and sleeps until
// the next alarm or snooze (at most 60 s) or a wake signal.
#include <asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>

#include "calendar/reminders/alarm_schedule.h"
#include "calendar/reminders/due.h"
#include "calendar/reminders/instant_alarms.h"
#include "db/pool.h"
#include "platform/app_handle.h"
#include "rt/clock.h"
#include "rt/notify.h"
#include "rt/wall_clock.h"

namespace brimlet::calendar::reminders {

// When the ledger was last purged: its old rows go once a minute, not at every pass (a purge reads every fired row).
class PurgeTurn {
 public:
  // Whether a pass at `now` purges; taking the turn when it does.
  bool take(Instant now);

 private:
  std::mutex mutex_;
  std::optional<Instant> last_;
};

struct ReminderContext {
  platform::AppHandle app;
  db::pool::PoolHandle pool;
  rt::Clock* clock = &rt::system_clock();            // the waits
  rt::WallClock* wall = &rt::system_wall_clock();    // the instants compared and written
  // Kept from pass to pass: the alarms at instants of their own, read again after the store counts a write.
  std::shared_ptr<InstantAlarmIndex> instant_alarms = std::make_shared<InstantAlarmIndex>();
  // Kept from pass to pass: the alarms tied to an occurrence's start or end, by the instant each rings.
  std::shared_ptr<AlarmSchedule> alarm_schedule = std::make_shared<AlarmSchedule>();
  std::shared_ptr<PurgeTurn> purge_turn = std::make_shared<PurgeTurn>();
};

struct PassOutcome {
  Instant wake;  // when the next pass is due
  std::size_t fired_events = 0;
  std::size_t fired_todos = 0;
};

// One pass at the wall clock's now.
asio::awaitable<PassOutcome> run_reminder_pass(const ReminderContext& context);

// Never returns.
asio::awaitable<void> run_reminder_scheduler(ReminderContext context, std::shared_ptr<rt::Notify> reminder_wake);

}  // namespace brimlet::calendar::reminders
