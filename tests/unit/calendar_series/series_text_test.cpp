// The pure rules of the series commands: the EXDATE list, the two filters of the stored resource, the split point,
// the UNTIL that ends a series, the rule a split carries and the Meet choice of a Google split.
#include <gtest/gtest.h>

#include "caldav/ical/resource_edits.h"
#include "calendar/exceptions.h"
#include "calendar/tz/zone.h"
#include "commands/calendar/exdate_list.h"
#include "commands/calendar/meet_choice.h"
#include "commands/calendar/series_href.h"
#include "commands/calendar/split_point.h"
#include "commands/calendar/vevent_filter.h"
#include "support/zone_for_scope.h"

namespace brimlet::commands::calendar {
namespace {

using namespace std::chrono;

TEST(ExdateList, EntriesAreTrimmedEmptiesDroppedAndAnOccurrenceAddedOnceInCompactForm) {
  struct Case {
    std::optional<std::string> column;
    const char* occurrence;
    const char* expected;
  };
  const Case cases[] = {
      {std::nullopt, "2024-05-01T10:00:00", "20240501T100000"},
      {"", "2024-05-01", "20240501"},
      {" 20240401T100000 ,, ,20240402T100000", "2024-05-01T10:00:00", "20240401T100000,20240402T100000,20240501T100000"},
      // The same occurrence in the separated form is no new entry.
      {"20240501T100000", "2024-05-01T10:00:00", "20240501T100000"},
      {"2024-05-01T10:00:00", "20240501T100000", "2024-05-01T10:00:00"},
      // A UTC value is another occurrence than the local one.
      {"20240501T100000", "2024-05-01T10:00:00Z", "20240501T100000,20240501T100000Z"},
      {"20240501T100000", "2024-05-01T10:00:00.250", "20240501T100000"},
  };
  for (const auto& c : cases) EXPECT_EQ(add_exdate(c.column, c.occurrence), c.expected) << c.occurrence;
  EXPECT_EQ(exdate_entries(std::string(" a , ,b,")), (std::vector<std::string>{"a", "b"}));
}

const char* kStoredSeries =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\n"
    "BEGIN:VTIMEZONE\r\nTZID:Asia/Seoul\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:+0900\r\n"
    "TZOFFSETTO:+0900\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
    "BEGIN:VEVENT\r\nUID:s1\r\nDTSTART;TZID=Asia/Seoul:20240501T090000\r\nRRULE:FREQ=DAILY\r\nSUMMARY:master\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:s1\r\nRECURRENCE-ID;TZID=Asia/Seoul:20240503T090000\r\nDTSTART;TZID=Asia/Seoul:20240503T100000\r\n"
    "SUMMARY:third\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:s1\r\nRECURRENCE-ID;TZID=Asia/Seoul:20240510T090000\r\nDTSTART;TZID=Asia/Seoul:20240510T110000\r\n"
    "SUMMARY:tenth\r\nEND:VEVENT\r\n"
    "BEGIN:VTODO\r\nUID:t\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";

int vevents(const std::string& text) {
  int n = 0;
  for (auto at = text.find("BEGIN:VEVENT"); at != std::string::npos; at = text.find("BEGIN:VEVENT", at + 1)) ++n;
  return n;
}

TEST(VeventFilter, AnOccurrencesExceptionLeavesWhileTheMasterAndOtherExceptionsStay) {
  const auto kept = filter_out_exception_vevents(kStoredSeries, {"20240503T090000"});
  EXPECT_EQ(vevents(kept), 2);
  EXPECT_EQ(kept.find("SUMMARY:third"), std::string::npos);
  EXPECT_NE(kept.find("SUMMARY:tenth"), std::string::npos);
  EXPECT_NE(kept.find("PRODID:-//Brimlet//Desktop//EN"), std::string::npos);
  // Other components do not come along.
  EXPECT_EQ(kept.find("VTIMEZONE"), std::string::npos);
  EXPECT_EQ(kept.find("VTODO"), std::string::npos);
  // The UTC form of the occurrence is another key.
  EXPECT_EQ(vevents(filter_out_exception_vevents(kStoredSeries, {"20240503T090000Z"})), 3);
}

TEST(VeventFilter, BeforeASplitKeyKeepsTheExceptionsThatSortFirstByteWise) {
  struct Case {
    const char* key;
    int vevents;
  };
  const Case cases[] = {
      {"20240510T090000Z", 3},
      // An exception stored as the local form of the key's digits is a prefix of an offset key and sorts first.
      {"20240510T090000+0900", 3},
      {"20240510T090000", 2},
      {"20240503T090000", 1},
      {"20240101T000000Z", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(vevents(keep_vevents_before(kStoredSeries, c.key)), c.vevents) << c.key;
}

TEST(VeventFilter, ATextThatDoesNotReadComesBackUnchanged) {
  const std::string broken = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:x\r\n";
  EXPECT_EQ(filter_out_exception_vevents(broken, {"x"}), broken);
  EXPECT_EQ(keep_vevents_before(broken, "x"), broken);
}

TEST(SplitPoint, RfcThreeThreeThreeNineWithZOrOffsetOnly) {
  const auto seconds_of = [](std::string_view text) {
    auto at = parse_split_at(text);
    return at ? std::optional(floor<seconds>(*at).time_since_epoch().count()) : std::nullopt;
  };
  const auto base = sys_days{2024y / 5 / 10}.time_since_epoch() / 1s;
  EXPECT_EQ(seconds_of("2024-05-10T00:00:00Z"), base);
  EXPECT_EQ(seconds_of("2024-05-10T09:00:00+09:00"), base);
  EXPECT_EQ(seconds_of("2024-05-09T20:00:00-04:00"), base);
  EXPECT_EQ(seconds_of("2024-05-10T00:00:00.500Z"), base);
  for (const char* bad : {"2024-05-10T00:00:00", "2024-05-10", "20240510T000000Z", "2024-05-10T00:00:00+0900",
                          "2024-13-10T00:00:00Z", "2024-05-10T00:00:00Zjunk", ""})
    EXPECT_FALSE(parse_split_at(bad)) << bad;
  auto half = parse_split_at("2024-05-10T00:00:00.500Z");
  EXPECT_EQ(split_cutoff(*half).time_since_epoch() / 1s, base + 1);
  EXPECT_EQ(split_floor(*half).time_since_epoch() / 1s, base);
  EXPECT_EQ(quoted_text("a\"b\\c"), "\"a\\\"b\\\\c\"");
}

struct UntilCase {
  const char* zone;
  bool all_day;
  const char* split_at;
  const char* until;
};

TEST(SeriesUntil, OneSecondBeforeInUtcOrTheDayBeforeTheNearestLocalMidnight) {
  const UntilCase cases[] = {
      {"UTC", false, "2024-05-10T09:00:00+09:00", "20240509T235959Z"},
      {"Asia/Seoul", false, "2024-05-10T00:00:00.500Z", "20240509T235959Z"},
      {"UTC", true, "2024-05-10T00:00:00Z", "20240509"},
      {"UTC", true, "2024-05-09T12:00:00Z", "20240509"},
      {"UTC", true, "2024-05-09T11:59:59Z", "20240508"},
      // Local midnight of 10 May in Seoul is 15:00 UTC on the 9th.
      {"Asia/Seoul", true, "2024-05-09T15:00:00Z", "20240509"},
      {"Asia/Seoul", true, "2024-05-09T02:59:59Z", "20240508"},
      {"America/New_York", true, "2027-03-10T05:00:00Z", "20270309"},
      {"America/New_York", true, "2027-03-09T18:00:00Z", "20270309"},
      // The spring-forward day in New York (14 March 2027) is 23 hours long; its local noon still rounds up.
      {"America/New_York", true, "2027-03-14T16:00:00Z", "20270314"},
      {"America/New_York", true, "2027-03-14T15:59:59Z", "20270313"},
  };
  for (const auto& c : cases) {
    testing::ZoneForScope in(c.zone);
    brimlet::calendar::tz::set_local_zone(brimlet::calendar::tz::find(c.zone));
    auto at = parse_split_at(c.split_at);
    ASSERT_TRUE(at) << c.split_at;
    EXPECT_EQ(caldav::ical::split_until_value(c.all_day, split_floor(*at)), c.until) << c.zone << " " << c.split_at;
  }
  brimlet::calendar::tz::set_local_zone(std::nullopt);
}

TEST(SeriesUntil, ShortenedRulesKeepTheirPartsAndPrefix) {
  struct Case {
    const char* rule;
    const char* expected;
  };
  const Case cases[] = {
      {"RRULE:FREQ=WEEKLY;COUNT=10;BYDAY=MO", "RRULE:FREQ=WEEKLY;BYDAY=MO;UNTIL=20240509T235959Z"},
      {"FREQ=DAILY;until=20250101T000000Z;", "FREQ=DAILY;UNTIL=20240509T235959Z"},
      {"FREQ=DAILY;COUNT=3;UNTIL=20250101T000000Z", "FREQ=DAILY;UNTIL=20240509T235959Z"},
      {"FREQ=DAILY", "FREQ=DAILY;UNTIL=20240509T235959Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(caldav::ical::set_rrule_until(c.rule, "20240509T235959Z"), c.expected);
}

brimlet::calendar::models::Event series_master(std::string dtstart, std::string rule,
                                               std::optional<std::string> exdate = std::nullopt) {
  brimlet::calendar::models::Event e;
  e.id = "m";
  e.uid = "u";
  e.dtstart = std::move(dtstart);
  e.rrule = std::move(rule);
  e.exdate = std::move(exdate);
  return e;
}

TEST(CarriedRule, CountLessTheRulesOwnOccurrencesBeforeThePoint) {
  struct Case {
    const char* rule;
    std::optional<std::string> exdate;
    const char* split_at;
    std::optional<std::string> carried;  // none: refused
  };
  const Case cases[] = {
      {"FREQ=DAILY;COUNT=10", std::nullopt, "2027-01-05T00:00:00Z", "FREQ=DAILY;COUNT=6"},
      // An occurrence EXDATE removed before the point was still one of the COUNT.
      {"FREQ=DAILY;COUNT=10", "20270102T000000Z,20270103T000000Z", "2027-01-05T00:00:00Z", "FREQ=DAILY;COUNT=6"},
      {"RRULE:FREQ=DAILY;COUNT=10", std::nullopt, "2027-01-05T00:00:00Z", "FREQ=DAILY;COUNT=6"},
      {"FREQ=DAILY;COUNT=10", std::nullopt, "2027-01-20T00:00:00Z", "FREQ=DAILY;COUNT=0"},
      {"FREQ=DAILY;COUNT=10", std::nullopt, "2026-12-01T00:00:00Z", "FREQ=DAILY;COUNT=10"},
      {"FREQ=DAILY;UNTIL=20271231T000000Z", std::nullopt, "2027-01-05T00:00:00Z", "FREQ=DAILY;UNTIL=20271231T000000Z"},
      {"FREQ=DAILY;until=20271231T000000Z;", std::nullopt, "2027-01-05T00:00:00Z", "FREQ=DAILY;UNTIL=20271231T000000Z"},
      {"FREQ=DAILY;COUNT=3;UNTIL=20271231T000000Z", std::nullopt, "2027-01-05T00:00:00Z",
       "FREQ=DAILY;UNTIL=20271231T000000Z"},
      {"FREQ=WEEKLY;BYDAY=MO", std::nullopt, "2027-01-05T00:00:00Z", "FREQ=WEEKLY;BYDAY=MO"},
      // The cap: 730 occurrences or more cannot be counted, wherever the point lies.
      {"FREQ=DAILY;COUNT=729", std::nullopt, "2027-01-05T00:00:00Z", "FREQ=DAILY;COUNT=725"},
      {"FREQ=DAILY;COUNT=730", std::nullopt, "2027-01-05T00:00:00Z", std::nullopt},
      {"FREQ=DAILY;COUNT=5000", std::nullopt, "2026-01-05T00:00:00Z", std::nullopt},
  };
  for (const auto& c : cases) {
    auto at = parse_split_at(c.split_at);
    auto got = brimlet::calendar::recurrence::carry_termination(
        c.rule, series_master("2027-01-01T00:00:00Z", c.rule, c.exdate), split_cutoff(*at));
    if (c.carried) {
      ASSERT_TRUE(got) << c.rule << " " << got.error();
      EXPECT_EQ(*got, *c.carried) << c.rule;
    } else {
      ASSERT_FALSE(got) << c.rule;
      EXPECT_TRUE(got.error().starts_with("count_instances_before: 730 상한 초과")) << got.error();
    }
  }
}

TEST(SplitMeetChoice, TheRequestDecidesThenTheCalendarThenTheSeries) {
  struct Case {
    std::optional<bool> requested;
    bool supports;
    MeetChoice expected;
  };
  const Case cases[] = {
      {false, true, MeetChoice::none},           {false, false, MeetChoice::none},
      {true, true, MeetChoice::meet},            {true, false, MeetChoice::unsupported},
      {std::nullopt, false, MeetChoice::none},   {std::nullopt, true, MeetChoice::ask_series},
  };
  for (const auto& c : cases) EXPECT_EQ(split_meet_choice(c.requested, c.supports), c.expected);
}

TEST(SeriesHref, TheUidIsOnePercentEncodedPathSegment) {
  EXPECT_EQ(series_href("/cal/work", "abc"), "/cal/work/abc.ics");
  EXPECT_EQ(series_href("/cal/work/", "abc"), "/cal/work/abc.ics");
  EXPECT_EQ(series_href("/cal/work/", "../other/x?y#z"), "/cal/work/..%2Fother%2Fx%3Fy%23z.ics");
  EXPECT_EQ(series_href("/c/", "a b@c"), "/c/a%20b%40c.ics");
}

}  // namespace
}  // namespace brimlet::commands::calendar
