// The zone an event is written in, as the server keeps it: its VTIMEZONE block holds the rules the event's times
// need from the year of its start (not the zone's history back to the 1880s), and a second reader given only that
// block (python3-icalendar, the zone's name hidden from it) puts the event's times where the zone database does,
// whatever the computer's own zone.
#include "calendar/tz/zone.h"
#include "event_commands_fixture.h"
#include "support/zone_block_instants.h"

namespace brimlet::commands {
namespace {

class WrittenZone : public EventCommands, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    brimlet::calendar::tz::set_local_zone(brimlet::calendar::tz::find(GetParam()));
    EventCommands::SetUp();
  }
  void TearDown() override {
    EventCommands::TearDown();
    brimlet::calendar::tz::set_local_zone(std::nullopt);
  }
};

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
    Json request = {{"calendar_id", "cal"},   {"summary", std::string("In ") + c.zone},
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

}  // namespace
}  // namespace brimlet::commands
