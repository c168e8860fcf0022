#pragma once
// A migrated store with one account and calendar, a headless application with a main window whose deliveries are
// kept, and a wall clock the test sets: reminder passes run at chosen instants, never by sleeping.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <mutex>

#include "calendar/reminders/scheduler.h"
#include "calendar/tz/zone.h"
#include "platform/notifications.h"
#include "rt/runtime.h"
#include "support/eventually.h"
#include "unit/db/db_test_support.h"

namespace brimlet::test {

// A wall clock the test moves by hand.
class SetWallClock final : public rt::WallClock {
 public:
  time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void set(std::string_view utc_text);
  void set(time_point at) {
    std::lock_guard lock(mutex_);
    now_ = at;
  }

 private:
  mutable std::mutex mutex_;
  time_point now_{};
};

class RemindersTest : public ::testing::Test {
 protected:
  RemindersTest();
  ~RemindersTest() override;

  // An event whose only occurrence is [begin, end) as the instances table stores them.
  void add_event(const std::string& id, const std::string& begin, const std::string& end, const std::string& ical,
                 bool all_day = false, const std::string& extra_columns = "", const std::string& extra_values = "");
  void add_todo(const std::string& id, const std::optional<std::string>& due, const std::string& ical,
                const std::string& status = "needs-action");
  calendar::reminders::PassOutcome pass();
  std::string q(const std::string& sql) { return scalar(pool, sql); }

  // What reached the main window, oldest first: (event, serialised payload).
  std::vector<std::pair<std::string, std::string>> main_events() const;
  std::vector<platform::notifications::Notice> notices_after_settling(std::size_t expected);

  TempDir dir;
  db::pool::PoolHandle pool;
  platform::AppHandle app = platform::AppHandle::create();
  SetWallClock wall;
  // One index and one schedule for the test's passes, as the running program keeps them (each pass purges).
  std::shared_ptr<calendar::reminders::InstantAlarmIndex> instant_alarms =
      std::make_shared<calendar::reminders::InstantAlarmIndex>();
  std::shared_ptr<calendar::reminders::AlarmSchedule> alarm_schedule =
      std::make_shared<calendar::reminders::AlarmSchedule>();
  mutable std::mutex events_mutex;
  std::vector<std::pair<std::string, std::string>> delivered;
};

// VEVENT text with one VALARM per trigger.
std::string event_ical(const std::string& uid, const std::vector<std::string>& triggers);
std::string todo_ical(const std::string& uid, const std::string& due_line, const std::vector<std::string>& triggers);

}  // namespace brimlet::test
