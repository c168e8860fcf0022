// Occurrence ids in every form RFC 5545 allows, named as their series names them. The expected wall times are
// worked out by hand from the zones' published offsets (New York -05:00 in January and -04:00 in July, Seoul +09:00
// all year, Los Angeles -08:00 in January), not by the zone code under test; each case runs with the computer in
// three zones, which only a floating series may depend on.
#include <gtest/gtest.h>

#include <map>

#include "caldav/ical/event_reader.h"
#include "caldav/ical/occurrence_key.h"
#include "caldav/ical/stored_vevent_patch.h"
#include "calendar/tz/zone.h"

namespace brimlet::caldav::ical {
namespace {

class OccurrenceKey : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { calendar::tz::set_local_zone(calendar::tz::find(GetParam())); }
  void TearDown() override { calendar::tz::set_local_zone(std::nullopt); }
};

TEST_P(OccurrenceKey, EachFormNamesTheInstantOnTheSeriesClock) {
  const SeriesFrame new_york = series_frame("20270105T200000", "America/New_York", false);
  const SeriesFrame utc = series_frame("2027-01-06T09:00:00Z", std::nullopt, false);
  const SeriesFrame all_day = series_frame("2027-01-05", std::nullopt, true);
  struct Case {
    const char* value;
    std::optional<std::string> tzid;
    const SeriesFrame* frame;
    std::optional<std::string> named;
  } cases[] = {
      {"20270112T010000Z", {}, &new_york, "2027-01-11T20:00:00"},
      {"2027-01-12T01:00:00Z", {}, &new_york, "2027-01-11T20:00:00"},  // the store's form
      {"2027-01-12T01:00:00.000Z", {}, &new_york, "2027-01-11T20:00:00"},
      {"20270111T200000", "America/New_York", &new_york, "2027-01-11T20:00:00"},
      {"20270111T200000", {}, &new_york, "2027-01-11T20:00:00"},  // floating: the series' own clock
      {"20270112T100000", "Asia/Seoul", &new_york, "2027-01-11T20:00:00"},
      {"20270713T000000Z", {}, &new_york, "2027-07-12T20:00:00"},  // summer time
      // The hour the clock skips on 14 March 2027 keeps the name the rule gives it.
      {"20270314T023000", "America/New_York", &new_york, "2027-03-14T02:30:00"},
      {"20270111T200000", "Mars/Olympus", &new_york, "2027-01-11T20:00:00"},  // a zone not known here
      {"20270112", {}, &new_york, "2027-01-12"},
      {"20270113T090000Z", {}, &utc, "2027-01-13T09:00:00Z"},
      {"20270113T180000", "Asia/Seoul", &utc, "2027-01-13T09:00:00Z"},
      {"20270113T090000", {}, &utc, "2027-01-13T09:00:00Z"},
      {"20270112", {}, &all_day, "2027-01-12"},
      {"2027-01-12T00:00:00", {}, &all_day, "2027-01-12"},
      {"nope", {}, &new_york, std::nullopt},
      {"20271301T000000Z", {}, &new_york, std::nullopt},
      {"20270112Z", {}, &new_york, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " " + c.tzid.value_or("-"));
    EXPECT_EQ(occurrence_in_frame(c.value, c.tzid, *c.frame), c.named);
  }
}

// A floating series is on the computer's clock: a UTC id of it is the wall time there.
TEST_P(OccurrenceKey, AFloatingSeriesReadsAUtcIdOnTheComputersClock) {
  const std::map<std::string, std::string> wall_of = {{"UTC", "2027-01-12T01:00:00"},
                                                      {"Asia/Seoul", "2027-01-12T10:00:00"},
                                                      {"America/Los_Angeles", "2027-01-11T17:00:00"}};
  const SeriesFrame floating = series_frame("20270105T200000", std::nullopt, false);
  EXPECT_EQ(occurrence_in_frame("20270112T010000Z", std::nullopt, floating), wall_of.at(GetParam()));
  EXPECT_EQ(occurrence_in_frame("20270111T200000", std::nullopt, floating), "2027-01-11T20:00:00");
  EXPECT_TRUE(same_occurrence("20270112T010000Z", std::nullopt, wall_of.at(GetParam()), std::nullopt, floating));
}

TEST_P(OccurrenceKey, TheReaderNamesAnExceptionAsItsSeriesDoesAndKeepsOneVeventOfAnOccurrence) {
  const std::string text =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n"
      "BEGIN:VEVENT\r\nUID:ny\r\nDTSTART;TZID=America/New_York:20270105T200000\r\nRRULE:FREQ=DAILY;COUNT=10\r\n"
      "SUMMARY:Evening\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:ny\r\nRECURRENCE-ID:20270112T010000Z\r\nDTSTART:20270112T020000Z\r\nSEQUENCE:1\r\n"
      "SUMMARY:Theirs\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:ny\r\nRECURRENCE-ID;TZID=America/New_York:20270111T200000\r\n"
      "DTSTART;TZID=America/New_York:20270111T210000\r\nSEQUENCE:2\r\nSUMMARY:Later\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:ny\r\nRECURRENCE-ID;TZID=Asia/Seoul:20270114T100000\r\nDTSTART:20270114T020000Z\r\n"
      "SUMMARY:Seoul\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:lone\r\nRECURRENCE-ID:20270112T010000Z\r\nDTSTART:20270112T020000Z\r\nEND:VEVENT\r\n"
      "END:VCALENDAR\r\n";
  const auto events = parse_calendar_resource(text);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1].recurrence_id, "2027-01-11T20:00:00");
  EXPECT_EQ(events[1].summary, "Later");  // the same occurrence twice: the higher SEQUENCE
  EXPECT_EQ(events[2].recurrence_id, "2027-01-13T20:00:00");
  EXPECT_EQ(events[3].recurrence_id, "2027-01-12T01:00:00Z");  // no master here: as written
}

TEST_P(OccurrenceKey, AnEditOfAnOccurrenceWrittenInUtcLandsOnItsVeventInItsForm) {
  const std::string stored =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\n"
      "BEGIN:VEVENT\r\nUID:ny\r\nDTSTART;TZID=America/New_York:20270105T200000\r\nRRULE:FREQ=DAILY;COUNT=10\r\n"
      "SUMMARY:Evening\r\nCLASS:PRIVATE\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:ny\r\nRECURRENCE-ID:20270112T010000Z\r\nDTSTART:20270112T020000Z\r\n"
      "SUMMARY:Theirs\r\nX-THEIRS:kept\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  const std::string written =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:ny\r\n"
      "RECURRENCE-ID;TZID=America/New_York:20270111T200000\r\nDTSTART:20270112T020000Z\r\nSUMMARY:Mine\r\n"
      "END:VEVENT\r\nEND:VCALENDAR\r\n";
  const std::string patched = patch_stored_vevent(stored, written);
  EXPECT_EQ(patched.find("RECURRENCE-ID;TZID"), std::string::npos) << patched;
  EXPECT_NE(patched.find("RECURRENCE-ID:20270112T010000Z\r\n"), std::string::npos) << patched;
  EXPECT_NE(patched.find("SUMMARY:Mine\r\n"), std::string::npos) << patched;
  EXPECT_NE(patched.find("X-THEIRS:kept\r\n"), std::string::npos) << patched;
  EXPECT_EQ(patched.find("SUMMARY:Theirs"), std::string::npos) << patched;
  // Another occurrence is another VEVENT.
  std::string next = written;
  next.replace(next.find("20270111T200000"), 15, "20270112T200000");
  const std::string added = patch_stored_vevent(stored, next);
  EXPECT_NE(added.find("SUMMARY:Theirs\r\n"), std::string::npos) << added;
  EXPECT_NE(added.find("RECURRENCE-ID;TZID=America/New_York:20270112T200000\r\n"), std::string::npos) << added;
}

INSTANTIATE_TEST_SUITE_P(Zones, OccurrenceKey, ::testing::Values("UTC", "Asia/Seoul", "America/Los_Angeles"));

}  // namespace
}  // namespace brimlet::caldav::ical
