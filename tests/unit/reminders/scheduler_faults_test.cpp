// Reminder passes when a neighbour fails: a refused OS notice, no main window to announce to, a ledger that cannot
// be written or read. A due alarm is recorded once or not at all, and never rings twice.
#include "unit/reminders/reminders_fixture.h"

namespace brimlet::test {
namespace {

using namespace std::chrono_literals;

class ReminderPassFaults : public RemindersTest {
 protected:
  void SetUp() override {
    calendar::tz::set_local_zone(calendar::tz::find("Asia/Seoul"));
    add_event("e1", "2024-05-01T10:00:00Z", "2024-05-01T11:00:00Z", event_ical("uid-e1", {":-PT15M"}));
  }
  bool posted_any_within(std::chrono::milliseconds wait) {
    auto service = app.notifications();
    return testing_support::poll_until([&] { return service->posted_count() > 0; }, wait);
  }
};

TEST_F(ReminderPassFaults, ARefusedNoticeStillRecordsAndAnnouncesTheAlarmAndIsNotRetried) {
  app.notifications()->fail_posts("notification centre refused");
  wall.set("2024-05-01T09:45:00Z");
  EXPECT_EQ(pass().fired_events, 1u);
  auto service = app.notifications();
  ASSERT_TRUE(testing_support::poll_until([&] { return service->refused_count() == 1; }));
  EXPECT_EQ(q("SELECT state FROM calendar_alerts WHERE event_uid = 'uid-e1'"), "fired");
  ASSERT_EQ(main_events().size(), 1u);
  EXPECT_EQ(main_events()[0].first, "calendar:reminder_fire");

  service->fail_posts(std::nullopt);
  wall.set("2024-05-01T09:46:00Z");
  EXPECT_EQ(pass().fired_events, 0u);
  EXPECT_FALSE(posted_any_within(200ms));
  EXPECT_EQ(service->refused_count(), 1u);
}

TEST_F(ReminderPassFaults, WithoutAMainWindowTheAlarmIsRecordedAndPostedForTheListToShowLater) {
  ASSERT_TRUE(app.close_window("main"));
  wall.set("2024-05-01T09:45:00Z");
  EXPECT_EQ(pass().fired_events, 1u);
  EXPECT_TRUE(main_events().empty());
  // The notice still goes out, and the fired row is what the reminder window lists once it opens.
  auto notices = notices_after_settling(1);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].body, "19:00");
  EXPECT_EQ(q("SELECT state FROM calendar_alerts WHERE event_uid = 'uid-e1'"), "fired");

  // A window opened later hears nothing replayed, and the next pass does not ring again.
  ASSERT_TRUE(app.create_window("main"));
  wall.set("2024-05-01T09:46:00Z");
  EXPECT_EQ(pass().fired_events, 0u);
  EXPECT_TRUE(main_events().empty());
  EXPECT_EQ(app.notifications()->posted_count(), 1u);
}

TEST_F(ReminderPassFaults, AFailedLedgerWriteFiresNothingUntilTheRowCanBeWritten) {
  exec(pool, "CREATE TRIGGER scripted_alert_write_fault BEFORE INSERT ON calendar_alerts BEGIN "
             "SELECT RAISE(ABORT, 'scripted write fault'); END");
  wall.set("2024-05-01T09:45:00Z");
  EXPECT_EQ(pass().fired_events, 0u);
  EXPECT_TRUE(main_events().empty());
  EXPECT_FALSE(posted_any_within(200ms));
  EXPECT_EQ(q("SELECT COUNT(*) FROM calendar_alerts"), "0");

  // The alarm is still due (within the hour of lateness): the first pass that can record it fires it, once.
  exec(pool, "DROP TRIGGER scripted_alert_write_fault");
  wall.set("2024-05-01T09:50:00Z");
  EXPECT_EQ(pass().fired_events, 1u);
  EXPECT_EQ(main_events().size(), 1u);
  EXPECT_EQ(notices_after_settling(1).size(), 1u);
}

TEST_F(ReminderPassFaults, AnUnreadableEventLedgerHoldsBackOnlyEventAlarms) {
  add_todo("t1", "2024-05-01T10:10:00Z", todo_ical("uid-t1", "DUE:20240501T101000Z", {";RELATED=END:-PT20M"}));
  exec(pool, "ALTER TABLE calendar_alerts RENAME TO calendar_alerts_aside");
  wall.set("2024-05-01T09:50:00Z");
  auto held = pass();
  EXPECT_EQ(held.fired_events, 0u);
  EXPECT_EQ(held.fired_todos, 1u);
  auto events = main_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "todo:reminder_fire");

  exec(pool, "ALTER TABLE calendar_alerts_aside RENAME TO calendar_alerts");
  wall.set("2024-05-01T09:51:00Z");
  auto after = pass();
  EXPECT_EQ(after.fired_events, 1u);
  EXPECT_EQ(after.fired_todos, 0u);
}

}  // namespace
}  // namespace brimlet::test
