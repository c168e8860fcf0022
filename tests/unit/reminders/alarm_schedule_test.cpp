// The alarms tied to an occurrence's start or end, kept from pass to pass: the passes read the store once, again only
// after a write of events or once the clock leaves the hours the reading covers, and each wakes at the next alarm's
// instant; a series whose alarms are all at instants of their own is not expanded for them.
#include "unit/reminders/reminders_fixture.h"

#include "calendar/coverage.h"
#include "calendar/reminders/near_series.h"
#include "calendar/storage/events.h"
#include "calendar/storage/mappers.h"
#include "rt/task.h"

namespace brimlet::test {
namespace {

using namespace std::chrono_literals;

class AlarmScheduleTest : public RemindersTest {
 protected:
  void SetUp() override {
    calendar::coverage::reset_account("acc");
    calendar::tz::set_local_zone(calendar::tz::find("UTC"));
  }
  void TearDown() override { calendar::coverage::reset_account("acc"); }

  // A daily series from 10 June 2027 at `start` (hh:mm:ss, UTC) with the one trigger `trigger`.
  void save_daily(const std::string& uid, const std::string& start, const std::string& trigger) {
    calendar::storage::EventValues v;
    v.calendar_id = "cal";
    v.account_id = "acc";
    v.uid = uid;
    v.summary = uid;
    v.dtstart = "2027-06-10T" + start + "Z";
    v.dtend = "2027-06-10T" + start.substr(0, 2) + ":59:00Z";
    v.rrule = "FREQ=DAILY";
    std::string compact = start;
    std::erase(compact, ':');
    std::string text = event_ical(uid, {trigger});
    text.insert(text.find("BEGIN:VALARM"), "DTSTART:20270610T" + compact + "Z\r\nRRULE:FREQ=DAILY\r\n");
    v.ical_data = text;
    auto saved = run(calendar::storage::save_event_with_recurrence(pool, v, std::nullopt, std::nullopt));
    ASSERT_TRUE(saved) << saved.error();
  }
  std::string wake_at(const std::string& now) {
    wall.set(now);
    last = pass();
    return calendar::storage::alert_utc_text(last.wake);
  }
  std::string rung() {
    return q("SELECT group_concat(event_uid || ' ' || alarm_time, ', ') FROM "
             "(SELECT * FROM calendar_alerts ORDER BY alarm_time)");
  }
  calendar::reminders::PassOutcome last;
};

TEST_F(AlarmScheduleTest, PassesReadTheStoreOnceUntilAWriteAndWakeAtEachAlarm) {
  save_daily("a", "10:00:07", ":-PT15M");
  save_daily("b", "10:01:40", ":-PT15M");
  EXPECT_EQ(wake_at("2027-06-12T09:40:00Z"), "2027-06-12T09:41:00+00:00");  // nothing within the minute
  EXPECT_EQ(wake_at("2027-06-12T09:44:30Z"), "2027-06-12T09:45:07+00:00");
  EXPECT_EQ(wake_at("2027-06-12T09:45:07Z"), "2027-06-12T09:46:07+00:00");
  EXPECT_EQ(last.fired_events, 1u);
  EXPECT_EQ(wake_at("2027-06-12T09:46:07Z"), "2027-06-12T09:46:40+00:00");
  EXPECT_EQ(wake_at("2027-06-12T09:46:40Z"), "2027-06-12T09:47:40+00:00");
  EXPECT_EQ(last.fired_events, 1u);
  EXPECT_EQ(wake_at("2027-06-12T09:47:00Z"), "2027-06-12T09:48:00+00:00");
  EXPECT_EQ(last.fired_events, 0u);
  EXPECT_EQ(alarm_schedule->readings(), 1u);

  // A series written meanwhile is read at the next pass; the rung alarms stay rung.
  save_daily("c", "10:02:30", ":-PT15M");
  EXPECT_EQ(wake_at("2027-06-12T09:47:10Z"), "2027-06-12T09:47:30+00:00");
  EXPECT_EQ(last.fired_events, 0u);
  EXPECT_EQ(alarm_schedule->readings(), 2u);
  wake_at("2027-06-12T09:47:30Z");
  EXPECT_EQ(last.fired_events, 1u);

  // The next day lies past the hours the reading covered: read again, it rings the next day's.
  wake_at("2027-06-13T09:46:40Z");
  EXPECT_EQ(last.fired_events, 2u);
  EXPECT_EQ(alarm_schedule->readings(), 3u);
  EXPECT_EQ(rung(),
            "a 2027-06-12T09:45:07+00:00, b 2027-06-12T09:46:40+00:00, c 2027-06-12T09:47:30+00:00, "
            "a 2027-06-13T09:45:07+00:00, b 2027-06-13T09:46:40+00:00");
}

// An alarm two days before its occurrence rings when the occurrence comes within the 25 hours the pass looks ahead:
// the pass before wakes for that instant, and the row keeps the alarm's own.
TEST_F(AlarmScheduleTest, AnAlarmDaysAheadWakesThePassWhenItsOccurrenceComesWithinTheLookAhead) {
  add_event("early", "2024-05-03T10:00:00Z", "2024-05-03T11:00:00Z", event_ical("uid-early", {":-P2D"}));
  EXPECT_EQ(wake_at("2024-05-02T08:59:30Z"), "2024-05-02T09:00:00+00:00");
  EXPECT_EQ(last.fired_events, 0u);
  wake_at("2024-05-02T09:00:00Z");
  EXPECT_EQ(last.fired_events, 1u);
  EXPECT_EQ(rung(), "uid-early 2024-05-01T10:00:00+00:00");
}

// A pull writes an event's occurrence after the event itself, and a pass may fall between the two: the occurrence
// written then is read at the next pass, though no event was written with it.
TEST_F(AlarmScheduleTest, AnOccurrenceStoredAfterItsEventIsReadAtTheNextPass) {
  exec(pool, "INSERT INTO events (id, calendar_id, account_id, uid, dtstart, summary, ical_data, created_at, updated_at) "
             "VALUES ('late', 'cal', 'acc', 'uid-late', '2024-05-01T10:00:00Z', 'Late', '" +
                 event_ical("uid-late", {":-PT15M"}) + "', 'x', 'x')");
  EXPECT_EQ(wake_at("2024-05-01T09:40:00Z"), "2024-05-01T09:41:00+00:00");
  exec(pool, "INSERT INTO instances (event_id, begin_time, end_time) VALUES "
             "('late', '2024-05-01T10:00:00Z', '2024-05-01T11:00:00Z')");
  EXPECT_EQ(wake_at("2024-05-01T09:41:00Z"), "2024-05-01T09:42:00+00:00");
  EXPECT_EQ(wake_at("2024-05-01T09:44:30Z"), "2024-05-01T09:45:00+00:00");
  wake_at("2024-05-01T09:45:00Z");
  EXPECT_EQ(last.fired_events, 1u);
}

// What the passes expand: the series with an alarm tied to the start or end, never one whose alarms are all at
// instants of their own.
TEST_F(AlarmScheduleTest, OnlySeriesWithAlarmsTiedToTheirOccurrencesAreExpanded) {
  save_daily("relative", "10:00:00", ":-PT15M");
  save_daily("absolute", "10:00:00", ";VALUE=DATE-TIME:20270612T094500Z");
  auto conn = run(pool->acquire());
  ASSERT_TRUE(conn);
  const auto at = calendar::storage::parse_utc_ts("2027-06-12T09:00:00Z").value();
  auto rows = calendar::reminders::series_occurrences(conn->get(), at, at);
  ASSERT_TRUE(rows) << rows.error();
  const auto master = q("SELECT id FROM events WHERE uid = 'relative'");
  const auto other = q("SELECT id FROM events WHERE uid = 'absolute'");
  EXPECT_NE(rows->find(master), std::string::npos) << *rows;
  EXPECT_EQ(rows->find(other), std::string::npos) << *rows;
}

}  // namespace
}  // namespace brimlet::test
