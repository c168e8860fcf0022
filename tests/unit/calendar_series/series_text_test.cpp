// The pure rules of the series commands: the EXDATE list, the two filters of the stored resource, the split point,
// the UNTIL that ends a series, the rule a split carries and the Meet choice of a Google split.
#include <gtest/gtest.h>

#include "caldav/ical/resource_edits.h"
#include "calendar/exceptions.h"
#include "calendar/tz/zone.h"
#include "commands/calendar/exdate_list.h"
#include "commands/calendar/meet_choice.h"
#include "commands/calendar/occurrence_id.h"
#include "commands/calendar/series_href.h"
#include "commands/calendar/split_point.h"
#include "commands/calendar/vevent_filter.h"
#include "support/zone_for_scope.h"

namespace brimlet::commands::calendar {
namespace {

using namespace std::chrono;

// An entry is matched by the occurrence time it spells, not by its characters. The column keeps
// its order and each entry's own spelling, and a new occurrence goes to the end in compact form.
// So "2024-05-01T10:00:00" already in the column stays separated when "20240501T100000" is added.
// A missing column and an empty one both start a fresh list.
TEST(ExdateList, EntriesAreTrimmedEmptiesDroppedAndAnOccurrenceAddedOnceInCompactForm) {
  struct Case {
    std::optional<std::string> column;
    const char* occurrence;
    const char* expected;
  };
  // In the last row the fraction is dropped before the comparison: 10:00:00.250 names the same
  // occurrence as 20240501T100000, so nothing is appended.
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

// Three VEVENTs, the number the filter tests count down from: the master, which has no
// RECURRENCE-ID, and two exceptions. Each exception was moved, by one hour and by two, so its
// DTSTART differs from its RECURRENCE-ID. A filter that matched on DTSTART would miss the 3 May
// exception when asked for 09:00 and leave all three.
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

// Counts the opening lines alone, so END:VEVENT, the VTODO and the VTIMEZONE add nothing. The
// search resumes one character past the last hit, without which it would find the same one
// forever.
int vevents(const std::string& text) {
  int n = 0;
  for (auto at = text.find("BEGIN:VEVENT"); at != std::string::npos; at = text.find("BEGIN:VEVENT", at + 1)) ++n;
  return n;
}

// The start, zone and kind against which a bare wall time is read. It lets a call that passes no
// zone still take 09:00 as Seoul time.
const caldav::ical::SeriesFrame kSeoulSeries = caldav::ical::series_frame("20240501T090000", "Asia/Seoul", false);

TEST(VeventFilter, AnOccurrencesExceptionLeavesWhileTheMasterAndOtherExceptionsStay) {
  // No zone is passed with the id, so 09:00 is taken in the series' zone and meets the
  // RECURRENCE-ID of 3 May: three components less one leaves two.
  const auto kept = filter_out_exception_vevents(kStoredSeries, "2024-05-03T09:00:00", std::nullopt, kSeoulSeries);
  EXPECT_EQ(vevents(kept), 2);
  EXPECT_EQ(kept.find("SUMMARY:third"), std::string::npos);
  EXPECT_NE(kept.find("SUMMARY:tenth"), std::string::npos);
  // Everything else stays as the server has it: the calendar's own lines, its zones, and what shares the resource.
  EXPECT_NE(kept.find("PRODID:-//Other//EN"), std::string::npos);
  EXPECT_NE(kept.find("BEGIN:VTIMEZONE"), std::string::npos);
  EXPECT_NE(kept.find("BEGIN:VTODO\r\nUID:t\r\nEND:VTODO"), std::string::npos);
  // The occurrence named by its instant in UTC (09:00 in Seoul is 00:00 UTC) or in another zone is the same one;
  // 09:00 UTC is another occurrence time.
  for (const auto& [id, zone] : {std::pair<const char*, std::optional<std::string>>{"2024-05-03T00:00:00Z", {}},
                                 {"20240503T000000Z", {}},
                                 {"20240502T200000", "America/New_York"},
                                 {"20240503T090000", "Asia/Seoul"}})
    EXPECT_EQ(vevents(filter_out_exception_vevents(kStoredSeries, id, zone, kSeoulSeries)), 2) << id;
  // 09:00 UTC is 18:00 in Seoul, where no exception lies, so all three components stay. The New
  // York id above does match: 20:00 on 2 May at UTC-4 is 00:00 UTC on 3 May.
  EXPECT_EQ(vevents(filter_out_exception_vevents(kStoredSeries, "20240503T090000Z", std::nullopt, kSeoulSeries)), 3);
}

// Makes the cut of a timed series. first_gone is the earliest instant that goes, so an exception
// exactly on it is removed. Flooring makes 00:00:00.500 cut at 00:00:00 and drop the exception
// starting on that second; rounding up would keep it. The parse result is dereferenced unchecked,
// so the text must be a valid split point.
SeriesCut timed_cut_at(std::string_view split_at) {
  SeriesCut cut;
  cut.first_gone = split_floor(*parse_split_at(split_at));
  return cut;
}

// The stored exceptions are the occurrences of 3 May and 10 May at 09:00 in Seoul, 00:00 UTC each: the point is
// compared as the instant it names, whether it is written with "Z" or an offset.
TEST(VeventFilter, BeforeASplitPointKeepsTheExceptionsTheShortenedSeriesStillReaches) {
  // The count includes the master, which has no RECURRENCE-ID to compare and stays whatever the
  // point. One is therefore the lowest result, even for a point months before the series starts.
  struct Case {
    const char* split_at;
    int vevents;
  };
  // The boundary lies at 00:00 UTC on 10 May: a point on that second removes the later exception
  // and leaves two, while a point one second later keeps it and leaves three. At 00:00 UTC on 3
  // May both exceptions are at or after the point, and the master is left alone.
  const Case cases[] = {
      {"2024-05-10T00:00:00Z", 2},
      {"2024-05-10T09:00:00+09:00", 2},
      {"2024-05-10T00:00:00.500Z", 2},
      {"2024-05-10T00:00:01Z", 3},
      {"2024-05-09T15:00:00Z", 2},
      {"2024-05-03T00:00:00Z", 1},
      {"2024-05-02T23:59:59Z", 1},
      {"2024-01-01T00:00:00Z", 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(vevents(keep_vevents_before(kStoredSeries, timed_cut_at(c.split_at), "Asia/Seoul")), c.vevents)
        << c.split_at;
  // A RECURRENCE-ID without TZID is a wall time of the series' zone, a UTC one its own instant.
  const std::string mixed =
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:m\r\nDTSTART;TZID=America/New_York:20240501T200000\r\n"
      "RRULE:FREQ=DAILY\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:m\r\nRECURRENCE-ID:20240510T200000\r\nDTSTART:20240510T210000\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:m\r\nRECURRENCE-ID:20240511T000000Z\r\nDTSTART:20240511T010000Z\r\nEND:VEVENT\r\n"
      "END:VCALENDAR\r\n";
  // Both exceptions name one instant: 20:00 on 10 May in New York, at UTC-4, is 00:00 UTC on 11
  // May. They must therefore go together at that point and stay together one second later. Reading
  // the bare value as UTC would put it four hours early and keep it in the first check.
  EXPECT_EQ(vevents(keep_vevents_before(mixed, timed_cut_at("2024-05-11T00:00:00Z"), "America/New_York")), 1);
  EXPECT_EQ(vevents(keep_vevents_before(mixed, timed_cut_at("2024-05-11T00:00:01Z"), "America/New_York")), 3);
  // An all-day series keeps the days up to its last one.
  const std::string days =
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:d\r\nDTSTART;VALUE=DATE:20240501\r\nRRULE:FREQ=DAILY\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:d\r\nRECURRENCE-ID;VALUE=DATE:20240509\r\nDTSTART;VALUE=DATE:20240509\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:d\r\nRECURRENCE-ID;VALUE=DATE:20240510\r\nDTSTART;VALUE=DATE:20240510\r\nEND:VEVENT\r\n"
      "END:VCALENDAR\r\n";
  // An all-day cut is given as a day, not an instant, and last_day is inclusive: the exception of
  // 9 May stays and that of 10 May goes, which leaves the master and one exception.
  SeriesCut all_day;
  all_day.all_day = true;
  all_day.last_day = sys_days{2024y / 5 / 9};
  EXPECT_EQ(vevents(keep_vevents_before(days, all_day, std::nullopt)), 2);
}

// The text has no END lines, so it cannot be parsed. Both filters answer with their input, byte
// for byte, instead of an empty or partly rebuilt resource; a caller cannot tell this result from
// one where nothing matched.
TEST(VeventFilter, ATextThatDoesNotReadComesBackUnchanged) {
  const std::string broken = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:x\r\n";
  EXPECT_EQ(filter_out_exception_vevents(broken, "2024-05-03T09:00:00", std::nullopt, kSeoulSeries), broken);
  EXPECT_EQ(keep_vevents_before(broken, timed_cut_at("2024-05-10T00:00:00Z"), std::nullopt), broken);
}

// The occurrence a recurrence id names, in the forms rows and RECURRENCE-IDs keep; expected instants counted by hand
// (New York is UTC-4 in May, Berlin UTC+1 in January; 10 March 2024 02:30 does not occur in New York).
TEST(OccurrenceId, RecurrenceIdsNameTheirInstantsInTheSeriesZone) {
  // An empty start stands for either failure: a text that does not read as an id, or an id that
  // gives no instant.
  struct Case {
    const char* text;
    std::optional<std::string> zone;
    std::optional<sys_seconds> start;
  };
  // Builds the expected instant in UTC, already wrapped in an optional so that it compares
  // directly with the result.
  const auto at = [](sys_days day, int h, int m = 0) { return std::optional(sys_seconds{day} + hours{h} + minutes{m}); };
  // A bare date means local midnight, so 10 May in New York is 04:00 UTC. The skipped 02:30 is
  // read with the offset in force before the change, UTC-5, and gives 07:30 UTC. The Google rule
  // for stale exceptions differs here: a skipped wall time gives no instant there.
  const Case cases[] = {
      {"2024-05-10T20:00:00", "America/New_York", at(2024y / 5 / 11, 0)},
      {"20240510T200000", "America/New_York", at(2024y / 5 / 11, 0)},
      {"2024-05-11T00:00:00Z", "America/New_York", at(2024y / 5 / 11, 0)},
      {"20240511T000000Z", std::nullopt, at(2024y / 5 / 11, 0)},
      {"2025-01-06T09:00:00.250", "Europe/Berlin", at(2025y / 1 / 6, 8)},
      {"2024-03-10T02:30:00", "America/New_York", at(2024y / 3 / 10, 7, 30)},
      {"2024-05-10", "America/New_York", at(2024y / 5 / 10, 4)},
      {"2024-02-30T10:00:00", "UTC", std::nullopt},
      {"2024-05-10T24:00:00", "UTC", std::nullopt},
      {"abc", "UTC", std::nullopt},
      {"20240510Z", "UTC", std::nullopt},
      {"2024-05-10T10:00:00+09:00", "UTC", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto id = read_occurrence_id(c.text);
    // The id is dereferenced only if the text was read; otherwise the empty result is compared, as
    // the table expects for "abc".
    EXPECT_EQ(id ? occurrence_start(*id, c.zone) : std::nullopt, c.start) << c.text;
  }
  // A floating series is the viewer's wall time.
  for (const char* zone : brimlet::testing::kZonesAroundUtc) {
    brimlet::testing::ZoneForScope scope(zone);
    // With no local zone set explicitly, the expected hours can come only from the zone of this
    // scope.
    brimlet::calendar::tz::set_local_zone(std::nullopt);
    // The last branch serves any other zone of the list and assumes it is seven hours behind UTC
    // on this date: 9 + 7 = 16. A zone with another offset needs a branch of its own.
    const auto expected = std::string(zone) == "UTC" ? at(2024y / 5 / 10, 9)
                          : std::string(zone) == "Asia/Seoul" ? at(2024y / 5 / 10, 0)
                                                              : at(2024y / 5 / 10, 16);
    EXPECT_EQ(occurrence_start(*read_occurrence_id("2024-05-10T09:00:00"), std::nullopt), expected) << zone;
  }
}

// This check is stricter than read_occurrence_id, which also takes the compact form:
// 20240510T090000 is readable as an id but refused here. The text with ",x" must fail as well,
// since a comma separates entries in the EXDATE column.
TEST(OccurrenceId, OnlyADateOrDateTimeOfTheSeriesKindIsARecurrenceId) {
  // Neither master is given a start, so the check has to tell a timed series from an all-day one
  // without it.
  brimlet::calendar::models::Event timed, all_day;
  timed.event_timezone = "Europe/Berlin";
  all_day.all_day = true;
  struct Case {
    const brimlet::calendar::models::Event* master;
    const char* text;
    const char* refusal;  // empty: accepted
  };
  const Case cases[] = {
      {&timed, "2024-05-10T09:00:00", ""},
      {&timed, "2024-05-10T07:00:00Z", ""},
      {&timed, "2024-05-10T07:00:00.000Z", ""},
      {&all_day, "2024-05-10", ""},
      {&timed, "abc", "recurrence_id=\"abc\" is not a date or date-time"},
      {&timed, "", "recurrence_id=\"\" is not a date or date-time"},
      {&timed, "2024-05-10T09:00:00+02:00", "recurrence_id=\"2024-05-10T09:00:00+02:00\" is not a date or date-time"},
      {&timed, "20240510T090000", "recurrence_id=\"20240510T090000\" is not a date or date-time"},
      {&timed, "2024-13-10T09:00:00", "recurrence_id=\"2024-13-10T09:00:00\" is not a date or date-time"},
      {&timed, "2024-05-10T09:00:00,x", "recurrence_id=\"2024-05-10T09:00:00,x\" is not a date or date-time"},
      {&timed, "2024-05-10", "recurrence_id=\"2024-05-10\" is a date of a timed series"},
      {&all_day, "2024-05-10T00:00:00", "recurrence_id=\"2024-05-10T00:00:00\" is a date-time of an all-day series"},
  };
  for (const auto& c : cases) {
    const auto checked = check_recurrence_id(*c.master, c.text);
    // An accepted id has no error to read, so the loop moves on before the checks of code, message
    // and detail.
    if (std::string_view(c.refusal).empty()) {
      EXPECT_TRUE(checked) << c.text;
      continue;
    }
    ASSERT_FALSE(checked) << c.text;
    // The refusals in the table share one code and one message key; the detail alone says which
    // rule failed and quotes the input.
    EXPECT_EQ(checked.error().code, error::ErrorCode::validation);
    EXPECT_EQ(checked.error().message, "error.calendar.invalid_recurrence_id");
    EXPECT_EQ(checked.error().detail.value_or(""), c.refusal);
  }
}

TEST(SplitPoint, RfcThreeThreeThreeNineWithZOrOffsetOnly) {
  // Floors to whole seconds so that the row with .500 can be compared with the same base. The
  // parser itself keeps the fraction, which the rounding checks further down rely on.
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
  // The two roundings part only on a fraction: for half a second past base, split_cutoff goes up
  // to base + 1 and split_floor down to base. On a whole second they agree. The cut filter and
  // UNTIL tests use the floor, the COUNT tests the cut-off, so swapping them moves a boundary by
  // one second.
  auto half = parse_split_at("2024-05-10T00:00:00.500Z");
  EXPECT_EQ(split_cutoff(*half).time_since_epoch() / 1s, base + 1);
  EXPECT_EQ(split_floor(*half).time_since_epoch() / 1s, base);
  // The text is wrapped in double quotes, and each quote or backslash within gets a backslash
  // before it, so the end of the quoted text stays unambiguous.
  EXPECT_EQ(quoted_text("a\"b\\c"), "\"a\\\"b\\\\c\"");
}

struct UntilCase {
  const char* zone;
  bool all_day;
  const char* split_at;
  const char* until;
};

TEST(SeriesUntil, OneSecondBeforeInUtcOrTheDayBeforeTheNearestLocalMidnight) {
  // A timed series ignores the local zone: 09:00+09:00 is 00:00 UTC, less one second. For an
  // all-day one the wall clock decides, not elapsed time. On 14 March, 16:00 UTC is noon in New
  // York and rounds up to the 15th, giving UNTIL 14 March, although only 11 hours have passed
  // since midnight and 12 remain. Measuring elapsed time would give the 13th.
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
    // The all-day rows depend on the viewer's zone, so it is set anew for each case; the reset
    // after the loop keeps the last one from reaching later tests.
    brimlet::calendar::tz::set_local_zone(brimlet::calendar::tz::find(c.zone));
    auto at = parse_split_at(c.split_at);
    ASSERT_TRUE(at) << c.split_at;
    EXPECT_EQ(caldav::ical::split_until_value(c.all_day, split_floor(*at)), c.until) << c.zone << " " << c.split_at;
  }
  brimlet::calendar::tz::set_local_zone(std::nullopt);
}

// COUNT and UNTIL are both removed, in either letter case, before the new UNTIL goes last, because
// RFC 5545 forbids the two in one rule. A trailing semicolon disappears, and an "RRULE:" prefix
// stays if there was one.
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

// Sets no zone and leaves the series timed, so the start passed in should carry its own "Z" to be
// a fixed instant.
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

// Four daily occurrences, 1 to 4 January, lie before 5 January, so COUNT=10 carries 10 - 4 = 6. A
// rule without COUNT needs no counting and keeps its end. Unlike set_rrule_until, this drops the
// "RRULE:" prefix.
TEST(CarriedRule, CountLessTheRulesOwnOccurrencesBeforeThePoint) {
  struct Case {
    const char* rule;
    std::optional<std::string> exdate;
    const char* split_at;
    std::optional<std::string> carried;  // none: refused
  };
  // A point past the whole series gives COUNT=0 as an ordinary value, not an error, so a caller
  // has to look for it. Where a rule has both ends, UNTIL wins and COUNT is dropped. 729 is the
  // largest COUNT that still works: 729 - 4 = 725.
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
      // The Korean text says that the cap of 730 is exceeded. Only the beginning is compared, so
      // details may follow it.
      EXPECT_TRUE(got.error().starts_with("count_instances_before: 730 상한 초과")) << got.error();
    }
  }
}

// An explicit no wins even where Meet is supported. An explicit yes without support gives
// unsupported, not none, so a caller can tell a request that cannot be met from no request. With
// no wish stated and support present, the choice is left to the series.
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

// The calendar path and the name are joined by one slash, whether or not the path ends in one.
// Encoding the slashes of "../other/x" keeps the dots inside a single segment, so the UID cannot
// lead out of the calendar; "?" and "#" are encoded because they would end the path.
TEST(SeriesHref, TheUidIsOnePercentEncodedPathSegment) {
  EXPECT_EQ(series_href("/cal/work", "abc"), "/cal/work/abc.ics");
  EXPECT_EQ(series_href("/cal/work/", "abc"), "/cal/work/abc.ics");
  EXPECT_EQ(series_href("/cal/work/", "../other/x?y#z"), "/cal/work/..%2Fother%2Fx%3Fy%23z.ics");
  EXPECT_EQ(series_href("/c/", "a b@c"), "/c/a%20b%40c.ics");
}

}  // namespace
}  // namespace brimlet::commands::calendar
