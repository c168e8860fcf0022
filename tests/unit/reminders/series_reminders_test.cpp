// A recurring event's reminder fires at its occurrence's time whatever the account's coverage window holds: after
// listings of a century and of a far year moved the window (and the series' stored rows) decades away, today's
// occurrence still fires on time, a moved occurrence at its new time, a cancelled one not at all. The series is
// zoned in the computer's own zone; the instants are worked out by hand for each zone.
#include "unit/reminders/reminders_fixture.h"

#include "calendar/coverage.h"
#include "calendar/listing.h"
#include "calendar/storage/clock.h"
#include "calendar/storage/events.h"
#include "calendar/storage/mappers.h"
#include "rt/task.h"

namespace brimlet::test {
namespace {

using namespace std::chrono;

struct ZoneCase {
  const char* zone;
  // 15:32 local on 10 March 2027, its 15-minutes-before alarm, and the moved occurrence of 11 March (17:00 local)
  // with its alarm, in UTC.
  const char* begin;
  const char* alarm;
  const char* moved_begin;
  const char* moved_alarm;
  // 15:17 local on 11 March, where the moved occurrence's old alarm would have been, and 12 March's (cancelled).
  const char* old_alarm;
  const char* cancelled_alarm;
};

void PrintTo(const ZoneCase& c, std::ostream* out) { *out << c.zone; }

const ZoneCase kCases[] = {
    {"UTC", "2027-03-10T15:32:00Z", "2027-03-10T15:17:00Z", "2027-03-11T17:00:00Z", "2027-03-11T16:45:00Z",
     "2027-03-11T15:17:00Z", "2027-03-12T15:17:00Z"},
    // Nine hours east of UTC all year.
    {"Asia/Seoul", "2027-03-10T06:32:00Z", "2027-03-10T06:17:00Z", "2027-03-11T08:00:00Z", "2027-03-11T07:45:00Z",
     "2027-03-11T06:17:00Z", "2027-03-12T06:17:00Z"},
    // Eight hours west until the clocks go forward on 14 March 2027.
    {"America/Los_Angeles", "2027-03-10T23:32:00Z", "2027-03-10T23:17:00Z", "2027-03-12T01:00:00Z",
     "2027-03-12T00:45:00Z", "2027-03-11T23:17:00Z", "2027-03-12T23:17:00Z"},
};

class SeriesReminders : public RemindersTest, public ::testing::WithParamInterface<ZoneCase> {
 protected:
  void SetUp() override {
    calendar::coverage::reset_account("acc");
    calendar::tz::set_local_zone(calendar::tz::find(GetParam().zone));
    calendar::storage::set_clock([] { return sys_days{2027y / 3 / 1}; });
  }
  void TearDown() override {
    calendar::storage::set_clock({});
    calendar::coverage::reset_account("acc");
  }
  std::string save(calendar::storage::EventValues v, std::optional<std::string> recurrence_id = std::nullopt) {
    v.calendar_id = "cal";
    v.account_id = "acc";
    v.uid = "daily";
    v.event_timezone = GetParam().zone;
    v.ical_data = resource;
    auto id = run(calendar::storage::save_event_with_recurrence(pool, v, std::move(recurrence_id), std::nullopt));
    EXPECT_TRUE(id) << id.error();
    return id ? *id : "";
  }
  void list(const std::string& start, const std::string& end) {
    auto listed = run(calendar::listing::covered_instances_text(pool, "acc", start, end));
    ASSERT_TRUE(listed) << listed.error();
  }
  std::string fired() { return q("SELECT group_concat(instance_begin || ' ' || alarm_time, ',') FROM calendar_alerts"); }

  // The resource as another client wrote it: the series, and the moved occurrence with its own alarm.
  std::string resource;
};

TEST_P(SeriesReminders, TodaysOccurrenceFiresOnTimeAfterListingsFarAway) {
  const auto& c = GetParam();
  const std::string zone = c.zone;
  resource = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:daily\r\nDTSTART;TZID=" + zone +
             ":20200101T153200\r\nRRULE:FREQ=DAILY\r\nBEGIN:VALARM\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\nEND:VEVENT\r\n"
             "BEGIN:VEVENT\r\nUID:daily\r\nRECURRENCE-ID;TZID=" + zone + ":20270311T153200\r\nDTSTART;TZID=" + zone +
             ":20270311T170000\r\nBEGIN:VALARM\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  calendar::storage::EventValues series;
  series.summary = "Standup";
  series.dtstart = "2020-01-01T15:32:00";
  series.dtend = "2020-01-01T16:00:00";
  series.rrule = "FREQ=DAILY";
  const std::string master = save(series);
  calendar::storage::EventValues moved;
  moved.summary = "Standup (moved)";
  moved.dtstart = "2027-03-11T17:00:00";
  moved.dtend = "2027-03-11T17:30:00";
  save(moved, "2027-03-11T15:32:00");
  calendar::storage::EventValues cancelled;
  cancelled.dtstart = "2027-03-12T15:32:00";
  cancelled.dtend = "2027-03-12T16:00:00";
  cancelled.status = "CANCELLED";
  save(cancelled, "2027-03-12T15:32:00");

  // The week is listed first, then a century and a far year: the window, and the series' rows, go with them.
  list("2027-03-08T00:00:00.000Z", "2027-03-15T00:00:00.000Z");
  ASSERT_NE(q("SELECT COUNT(*) FROM instances WHERE event_id = '" + master + "' AND begin_time = '" + c.begin + "'"),
            "0");
  list("2010-01-01T00:00:00.000Z", "2110-01-01T00:00:00.000Z");
  list("2090-01-01T00:00:00.000Z", "2091-01-01T00:00:00.000Z");
  ASSERT_EQ(q("SELECT COUNT(*) FROM instances WHERE event_id = '" + master + "' AND begin_time < '2080'"), "0");

  wall.set(calendar::storage::parse_utc_ts(c.alarm).value() - seconds{1});
  auto early = pass();
  EXPECT_EQ(early.fired_events, 0u);
  EXPECT_EQ(calendar::storage::alert_utc_text(early.wake), std::string(c.alarm).substr(0, 19) + "+00:00");
  wall.set(c.alarm);
  EXPECT_EQ(pass().fired_events, 1u);
  EXPECT_EQ(fired(), std::string(c.begin) + " " + std::string(c.alarm).substr(0, 19) + "+00:00");
  const auto events = main_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "calendar:reminder_fire");

  // The next day's occurrence was moved: nothing at its old time, its alarm at the new one.
  wall.set(c.old_alarm);
  EXPECT_EQ(pass().fired_events, 0u);
  wall.set(c.moved_alarm);
  EXPECT_EQ(pass().fired_events, 1u);
  EXPECT_EQ(q("SELECT alarm_time FROM calendar_alerts WHERE instance_begin = '" + std::string(c.moved_begin) + "'"),
            std::string(c.moved_alarm).substr(0, 19) + "+00:00");
  // The day after's was cancelled.
  wall.set(c.cancelled_alarm);
  EXPECT_EQ(pass().fired_events, 0u);
  EXPECT_EQ(q("SELECT COUNT(*) FROM calendar_alerts"), "2");
}

INSTANTIATE_TEST_SUITE_P(Zones, SeriesReminders, ::testing::ValuesIn(kCases));

}  // namespace
}  // namespace brimlet::test
