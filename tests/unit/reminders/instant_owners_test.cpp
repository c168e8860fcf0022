// Alarms at instants of their own kept from pass to pass: a series is expanded once to place its alarm, again only
// after its events are written, and a calendar switched off neither rings nor costs a placement.
#include "unit/reminders/reminders_fixture.h"

#include "calendar/alarm_owner.h"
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

  // A daily series from 10 June 2027 at `start` (UTC, hhmmss; floating, the local wall time, with `zone_mark` empty)
  // with one alarm at `alarm` (UTC, iCalendar form).
  void save_daily(const std::string& calendar, const std::string& uid, const std::string& start,
                  const std::string& alarm, const std::string& zone_mark = "Z") {
    calendar::storage::EventValues v;
    v.calendar_id = calendar;
    v.account_id = "acc";
    v.uid = uid;
    v.summary = uid;
    v.dtstart = "2027-06-10T" + start.substr(0, 2) + ":" + start.substr(2, 2) + ":00" + zone_mark;
    v.rrule = "FREQ=DAILY";
    v.ical_data = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTART:20270610T" + start + zone_mark +
                  "\r\nRRULE:FREQ=DAILY\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER;VALUE=DATE-TIME:" + alarm +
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
// alarm is not placed again while the series stays as it is. Moved to 09:45, the series places it again with the
// occurrence that now follows it, but the alarm is one instant and has rung; moved to 09:30 itself, it is another
// instant and rings with that occurrence, within the hour it is late by.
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
  EXPECT_EQ(pass().fired_events, 0u);
  EXPECT_EQ(instant_alarms->owners_placed(), 2u);
  save_daily("cal", "daily", "094500", "20270612T093000Z");
  wall.set("2027-06-12T09:41:00Z");
  EXPECT_EQ(pass().fired_events, 1u);
  EXPECT_EQ(instant_alarms->owners_placed(), 3u);
  EXPECT_EQ(rung(), "daily 2027-06-12T10:00:00Z, daily 2027-06-12T09:45:00Z");
}

// A floating series (RFC 5545 3.3.5: its wall times are read in the local zone) daily at 10:00 from 10 June, its alarm
// rung with the occurrence of 12 June; the local zone then changes, the program goes on and is started again, and
// another day's occurrence follows the alarm (worked by hand below; the occurrences are stored as UTC instants). The
// alarm is placed again with that one, and does not ring again: it is one instant.
struct ZoneChange {
  const char* next;
  const char* alarm;           // in the first zone, before 12 June at 10:00 local
  const char* passes_in_next;  // five minutes after it
  const char* first_owner;     // 12 June at 10:00 local
  const char* next_owner;      // the occurrence that follows the alarm in the next zone
};
ZoneChange zone_change(const std::string& zone) {
  // 10:00 on 12 June is 10:00Z; in Seoul 01:00Z, so 13 June's follows 09:50Z.
  if (zone == "UTC")
    return {"Asia/Seoul", "20270612T095000Z", "2027-06-12T09:55:00Z", "2027-06-12T10:00:00Z", "2027-06-13T01:00:00Z"};
  // 10:00 in Seoul is 01:00Z; in Los Angeles (summer, seven hours west) 17:00Z, so 11 June's follows 16:50Z on 11 June.
  if (zone == "Asia/Seoul")
    return {"America/Los_Angeles", "20270611T165000Z", "2027-06-11T16:55:00Z", "2027-06-12T01:00:00Z",
            "2027-06-11T17:00:00Z"};
  // 10:00 in Los Angeles is 17:00Z; in UTC 10:00Z, so 13 June's follows 16:50Z.
  return {"UTC", "20270612T165000Z", "2027-06-12T16:55:00Z", "2027-06-12T17:00:00Z", "2027-06-13T10:00:00Z"};
}

TEST_P(InstantOwners, AFloatingSeriesAlarmRungInOneZoneRingsNoMoreInTheNext) {
  const ZoneChange change = zone_change(GetParam());
  save_daily("cal", "floating", "100000", change.alarm, "");
  const auto passes = calendar::storage::parse_utc_ts(change.passes_in_next).value();
  const auto alarm = passes - 5min;
  wall.set(std::chrono::time_point_cast<std::chrono::nanoseconds>(alarm));
  EXPECT_EQ(pass().fired_events, 1u);
  const std::string rung_once = std::string("floating ") + change.first_owner;
  EXPECT_EQ(rung(), rung_once);

  calendar::tz::set_local_zone(calendar::tz::find(change.next));
  {
    const std::string master = q("SELECT id FROM events WHERE uid = 'floating'");
    auto conn = run(pool->acquire());
    ASSERT_TRUE(conn);
    auto owner = calendar::alarm_owner::owner_begin_time(conn->get(), master, alarm);
    ASSERT_TRUE(owner) << owner.error();
    EXPECT_EQ(*owner, std::optional<std::string>(change.next_owner));
  }
  wall.set(std::chrono::time_point_cast<std::chrono::nanoseconds>(passes));
  EXPECT_EQ(pass().fired_events, 0u);
  // Started again: nothing kept but the store.
  instant_alarms = std::make_shared<calendar::reminders::InstantAlarmIndex>();
  alarm_schedule = std::make_shared<calendar::reminders::AlarmSchedule>();
  EXPECT_EQ(pass().fired_events, 0u);
  EXPECT_EQ(instant_alarms->owners_placed(), 1u);
  EXPECT_EQ(rung(), rung_once);
}

INSTANTIATE_TEST_SUITE_P(Zones, InstantOwners, ::testing::Values("UTC", "Asia/Seoul", "America/Los_Angeles"));

}  // namespace
}  // namespace brimlet::test
