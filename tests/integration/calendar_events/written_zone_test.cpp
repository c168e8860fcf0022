// The zones of events as servers keep them. The zone an event is written in: its VTIMEZONE block holds the rules
// the event's times need from the year of its start (not the zone's history back to the 1880s), and a second
// reader given only that block (python3-icalendar, the zone's name hidden from it) puts the event's times where the
// zone database does, whatever the computer's own zone. A zone only a resource's own block defines: two calendars
// that use one name for different rules each have their events at their own rules' times.
#include "calendar/coverage.h"
#include "calendar/listing.h"
#include "calendar/tz/zone.h"
#include "event_commands_fixture.h"
#include "support/zone_block_instants.h"

namespace brimlet::commands {
namespace {

class WrittenZone : public EventCommandsInZone {};

TEST_P(WrittenZone, TheServersCopyHoldsTheRulesTheEventNeedsAndReadsAtTheRightInstants) {
  struct Case {
    const char* zone;
    const char* start;
    const char* rule;
    std::size_t observances;
    std::vector<std::string> walls;  // the start, and times of the span on either side of its changes
  } cases[] = {
      {"America/New_York", "2030-06-01T09:00:00", "", 2, {"20300601T090000", "20301215T090000"}},
      {"America/Los_Angeles", "2007-01-10T09:00:00", "FREQ=WEEKLY", 3,
       {"20070110T090000", "20070718T090000", "20271110T090000"}},
      {"Asia/Seoul", "2030-06-01T09:00:00", "FREQ=DAILY;COUNT=3", 1, {"20300601T090000", "20300603T090000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    Json request = {{"calendar_id", cal},     {"summary", std::string("In ") + c.zone},
                    {"dtstart", c.start},     {"dtend", std::string(c.start).replace(11, 2, "10")},
                    {"all_day", false},       {"event_timezone", c.zone},
                    {"attendees", Json::array()}};
    if (*c.rule) request["rrule"] = c.rule;
    const auto id = create(request);
    ASSERT_TRUE(pushed(id));
    const std::string text = server_text(id);
    ASSERT_NE(text.find("BEGIN:VTIMEZONE\r\nTZID:" + std::string(c.zone) + "\r\n"), std::string::npos) << text;
    EXPECT_EQ(count_of(text, "BEGIN:STANDARD") + count_of(text, "BEGIN:DAYLIGHT"), c.observances) << text;
    EXPECT_LT(text.size(), 1500u) << text;
    std::string error;
    const auto instants = brimlet::testing::zone_block_instants(text, c.zone, c.walls, error);
    ASSERT_EQ(instants.size(), c.walls.size()) << error << "\n" << text;
    for (const auto& at : instants) EXPECT_EQ(at.by_block, at.by_database) << at.wall << "\n" << text;
  }
}

INSTANTIATE_TEST_SUITE_P(LocalZones, WrittenZone, ::testing::Values("UTC", "Asia/Seoul", "America/Los_Angeles"));

class OwnZones : public EventCommands {};

TEST_F(OwnZones, TwoCalendarsDefiningOneZoneNameWithOtherRulesEachListAtTheirOwnRulesTime) {
  const std::string office = calendar("office", "event");
  // "Office Time" is nine hours ahead of UTC in one calendar and three in the other; the second calendar's
  // block also has a summer time, from the last Sunday of March.
  const auto resource = [](const std::string& uid, const std::string& zone, const std::string& times) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//Server//EN\r\n" + zone +
           "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20270101T000000Z\r\n" + times + "SUMMARY:" + uid +
           "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  };
  const std::string weekly =
      "DTSTART;TZID=Office Time:20270301T090000\r\nDTEND;TZID=Office Time:20270301T093000\r\n"
      "RRULE:FREQ=WEEKLY;COUNT=6\r\n";
  const std::string single =
      "DTSTART;TZID=Office Time:20270403T120000\r\nDTEND;TZID=Office Time:20270403T130000\r\n";
  const std::string nine =
      "BEGIN:VTIMEZONE\r\nTZID:Office Time\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
      "TZOFFSETFROM:+0900\r\nTZOFFSETTO:+0900\r\nTZNAME:OT\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  const std::string three =
      "BEGIN:VTIMEZONE\r\nTZID:Office Time\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\n"
      "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nTZOFFSETFROM:+0400\r\nTZOFFSETTO:+0300\r\nTZNAME:OT\r\n"
      "END:STANDARD\r\nBEGIN:DAYLIGHT\r\nDTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\n"
      "TZOFFSETFROM:+0300\r\nTZOFFSETTO:+0400\r\nTZNAME:OST\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";
  for (const auto& [collection, uid, zone, times] :
       {std::tuple{"work", "nine", nine, weekly}, std::tuple{"work", "nine-single", nine, single},
        std::tuple{"office", "three", three, weekly}, std::tuple{"office", "three-single", three, single}}) {
    const std::string url = *base + prefix + collection + "/" + uid + ".ics";
    auto put = run(web().put_create(url, resource(uid, zone, times), kEventsIcs));
    ASSERT_TRUE(put) << uid << ": " << (put ? "" : put.error().text);
  }
  ASSERT_TRUE(run(brimlet::calendar::sync::sync_single_calendar(pool, cal)));
  ASSERT_TRUE(run(brimlet::calendar::sync::sync_single_calendar(pool, office)));
  // 1 March is in the second calendar's winter (+03:00), 29 March and 3 April in its summer (+04:00).
  const std::map<std::string, std::string> expected = {
      {"nine", "2027-03-01T00:00:00Z,2027-03-08T00:00:00Z,2027-03-15T00:00:00Z,2027-03-22T00:00:00Z,"
               "2027-03-29T00:00:00Z,2027-04-05T00:00:00Z"},
      {"nine-single", "2027-04-03T03:00:00Z"},
      {"three", "2027-03-01T06:00:00Z,2027-03-08T06:00:00Z,2027-03-15T06:00:00Z,2027-03-22T06:00:00Z,"
                "2027-03-29T05:00:00Z,2027-04-05T05:00:00Z"},
      {"three-single", "2027-04-03T08:00:00Z"},
  };
  const auto listed = [&] {
    auto text = run(brimlet::calendar::listing::covered_instances_text(pool, account_id, "2027-02-25T00:00:00Z",
                                                                       "2027-04-10T00:00:00Z"));
    EXPECT_TRUE(text) << (text ? "" : text.error());
    std::map<std::string, std::string> begins;
    for (const auto& row : text ? Json::parse(*text) : Json::array()) {
      auto& at = begins[row["uid"].get<std::string>()];
      at += (at.empty() ? "" : ",") + row["begin_time"].get<std::string>();
    }
    return begins;
  };
  brimlet::calendar::coverage::reset_account(account_id);
  EXPECT_EQ(listed(), expected);
  // Pulled again in the other order, and expanded again from the stored texts alone: still each its own.
  ASSERT_TRUE(run(brimlet::calendar::sync::sync_single_calendar(pool, office)));
  ASSERT_TRUE(run(brimlet::calendar::sync::sync_single_calendar(pool, cal)));
  brimlet::calendar::coverage::reset_account(account_id);
  test::exec(pool, "DELETE FROM instances");
  EXPECT_EQ(listed(), expected);
}

}  // namespace
}  // namespace brimlet::commands
