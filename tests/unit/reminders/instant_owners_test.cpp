// Alarms at instants of their own kept from pass to pass: a series is expanded once to place its alarm, again only
// after its events are written, and a calendar switched off neither rings nor costs a placement.
#include "unit/reminders/reminders_fixture.h"

#include "calendar/coverage.h"
#include "calendar/storage/events.h"
#include "calendar/storage/mappers.h"
#include "rt/task.h"

namespace brimlet::test {
namespace {

using namespace std::chrono_literals;

class InstantOwners : public RemindersTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    calendar::coverage::reset_account("acc");
    calendar::tz::set_local_zone(calendar::tz::find(GetParam()));
  }
  void TearDown() override { calendar::coverage::reset_account("acc"); }

  // A daily series from 10 June 2027 at `start` (UTC, hhmmss) with one alarm at `alarm` (UTC, iCalendar form).
  void save_daily(const std::string& calendar, const std::string& uid, const std::string& start,
                  const std::string& alarm) {
    calendar::storage::EventValues v;
    v.calendar_id = calendar;
    v.account_id = "acc";
    v.uid = uid;
    v.summary = uid;
    v.dtstart = "2027-06-10T" + start.substr(0, 2) + ":" + start.substr(2, 2) + ":00Z";
    v.rrule = "FREQ=DAILY";
    v.ical_data = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTART:20270610T" + start +
                  "Z\r\nRRULE:FREQ=DAILY\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER;VALUE=DATE-TIME:" + alarm +
                  "\r\nEND:VALARM\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    auto saved = run(calendar::storage::save_event_with_recurrence(pool, v, std::nullopt, std::nullopt));
    ASSERT_TRUE(saved) << saved.error();
  }
  std::string rung() {
    return q("SELECT group_concat(event_uid || ' ' || instance_begin, ', ') FROM "
             "(SELECT * FROM calendar_alerts ORDER BY event_uid, fired_at)");
  }
};

// An alarm still ahead costs a pass nothing but its wake. Rung at 09:00 on 12 June with the 10:00 occurrence, the
// alarm is not placed again while the series stays as it is; moved to 09:45, the series rings it again with the
// occurrence that now follows it, within the hour it is late by.
TEST_P(InstantOwners, AChangedSeriesPlacesItsAlarmAgainAndAnUnchangedOneNever) {
  save_daily("cal", "daily", "100000", "20270612T090000Z");
  wall.set("2027-06-12T08:59:30Z");
  const auto ahead = pass();
  EXPECT_EQ(ahead.fired_events, 0u);
  EXPECT_EQ(calendar::storage::alert_utc_text(ahead.wake), "2027-06-12T09:00:00+00:00");
  EXPECT_EQ(instant_alarms->owners_placed(), 0u);
  wall.set("2027-06-12T09:00:00Z");
  EXPECT_EQ(pass().fired_events, 1u);
  EXPECT_EQ(instant_alarms->owners_placed(), 1u);
  wall.set("2027-06-12T09:30:00Z");
  EXPECT_EQ(pass().fired_events, 0u);
  EXPECT_EQ(instant_alarms->owners_placed(), 1u);

  save_daily("cal", "daily", "094500", "20270612T090000Z");
  wall.set("2027-06-12T09:40:00Z");
  EXPECT_EQ(pass().fired_events, 1u);
  EXPECT_EQ(instant_alarms->owners_placed(), 2u);
  EXPECT_EQ(rung(), "daily 2027-06-12T10:00:00Z, daily 2027-06-12T09:45:00Z");
}

// A calendar switched off (hidden, or not synced) keeps its series' alarm silent and unplaced; switched on again, the
// alarm rings within the hour it is late by.
TEST_P(InstantOwners, ASwitchedOffCalendarsAlarmNeitherRingsNorIsPlaced) {
  for (const std::string column : {"is_visible", "is_sync"}) {
    SCOPED_TRACE(column);
    exec(pool, "DELETE FROM calendar_alerts; DELETE FROM events; DELETE FROM instances; DELETE FROM calendars WHERE "
               "id = 'off'; INSERT INTO calendars (id, account_id, name, url, created_at, updated_at) VALUES "
               "('off', 'acc', 'Off', '/dav/off/', 'x', 'x')");
    save_daily("cal", "on-" + column, "100000", "20270612T090000Z");
    save_daily("off", "off-" + column, "100000", "20270612T090000Z");
    exec(pool, "UPDATE calendars SET " + column + " = 0 WHERE id = 'off'");
    const auto placed_before = instant_alarms->owners_placed();
    wall.set("2027-06-12T09:00:00Z");
    EXPECT_EQ(pass().fired_events, 1u);
    EXPECT_EQ(rung(), "on-" + column + " 2027-06-12T10:00:00Z");
    EXPECT_EQ(instant_alarms->owners_placed() - placed_before, 1u);

    exec(pool, "UPDATE calendars SET " + column + " = 1 WHERE id = 'off'");
    wall.set("2027-06-12T09:20:00Z");
    EXPECT_EQ(pass().fired_events, 1u);
    EXPECT_EQ(rung(), "off-" + column + " 2027-06-12T10:00:00Z, on-" + column + " 2027-06-12T10:00:00Z");
  }
}

INSTANTIATE_TEST_SUITE_P(Zones, InstantOwners, ::testing::Values("UTC", "Asia/Seoul", "America/Los_Angeles"));

}  // namespace
}  // namespace brimlet::test
