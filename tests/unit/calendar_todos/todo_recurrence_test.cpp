// The next occurrence of a recurring todo, as tables: each row a due and/or start in one of the three forms, a rule
// and the dates the todo moves to, in the zone the row names (the series is expanded in the local zone).
#include <gtest/gtest.h>

#include "calendar/tz/zone.h"
#include "commands/calendar/todo_rules.h"

namespace brimlet::commands::calendar {
namespace {

namespace rtz = brimlet::calendar::tz;

// Sets the local zone for one scope, and clears it even when a failed ASSERT leaves the test
// early. The destructor resets to nullopt, not to the zone set before, so two of these must not
// overlap: the end of the inner one would take the zone away from the outer one.
class LocalZone {
 public:
  explicit LocalZone(const char* name) { rtz::set_local_zone(rtz::find(name)); }
  ~LocalZone() { rtz::set_local_zone(std::nullopt); }
};

// Rows fill this by position, with {} for an absent text. When has_next is false, next_due and
// next_start are not compared.
struct NextCase {
  const char* zone;
  std::optional<std::string> due, start;
  const char* rrule;
  std::optional<std::string> exdate;
  bool has_next;
  std::optional<std::string> next_due, next_start;
};

TEST(RecurringTodoNext, MovesEachFormToTheNextOccurrenceAfterTheAnchorsDay) {
  const NextCase cases[] = {
      {"UTC", "2024-05-01T09:00:00", {}, "FREQ=DAILY", {}, true, "2024-05-02T09:00:00", {}},
      {"UTC", "2024-05-01", {}, "FREQ=WEEKLY", {}, true, "2024-05-08", {}},
      // The rest of the anchor's own day is skipped.
      {"UTC", "2024-05-01T09:00:00", {}, "FREQ=HOURLY", {}, true, "2024-05-02T00:00:00", {}},
      {"Asia/Seoul", "2024-05-01T00:00:00Z", {}, "FREQ=DAILY", {}, true, "2024-05-02T00:00:00Z", {}},
      // An instant series keeps its local hour across the spring change: 09:00 EST, then 09:00 EDT.
      {"America/New_York", "2024-03-09T14:00:00Z", {}, "FREQ=DAILY", {}, true, "2024-03-10T13:00:00Z", {}},
      // A floating 02:30 falls into the gap on 10 March and is written as the rule named it, not as 03:30.
      {"America/New_York", "2024-03-09T02:30:00", {}, "FREQ=DAILY", {}, true, "2024-03-10T02:30:00", {}},
      {"America/New_York", "2024-03-10T02:30:00", {}, "FREQ=DAILY", {}, true, "2024-03-11T02:30:00", {}},
      // The repeated hour of the autumn change is one occurrence.
      {"America/New_York", "2024-11-02T01:30:00", {}, "FREQ=DAILY", {}, true, "2024-11-03T01:30:00", {}},
      {"America/New_York", "2024-11-03T01:30:00", {}, "FREQ=DAILY", {}, true, "2024-11-04T01:30:00", {}},
      {"UTC", "2024-05-01T09:00:00+09:00", {}, "FREQ=DAILY", {}, false, {}, {}},
      {"UTC", "2024-05-01T09:00:00", {}, "FREQ=DAILY;COUNT=1", {}, false, {}, {}},
      {"UTC", "2024-05-01T09:00:00", {}, "FREQ=DAILY;COUNT=2", {}, true, "2024-05-02T09:00:00", {}},
      {"UTC", "2024-05-01T09:00:00", {}, "FREQ=DAILY;UNTIL=20240501T235959", {}, false, {}, {}},
      {"UTC", "2024-05-01T09:00:00", {}, "FREQ=DAILY", "20240502T090000", true, "2024-05-03T09:00:00", {}},
      {"UTC", {}, "2024-05-01", "FREQ=DAILY", {}, true, {}, "2024-05-02"},
      {"UTC", "2024-05-10", "2024-05-08", "FREQ=WEEKLY", {}, true, "2024-05-17", "2024-05-15"},
      {"UTC", "2024-05-01T17:00:00", "2024-05-01T09:00:00", "FREQ=DAILY", {}, true, "2024-05-02T17:00:00",
       "2024-05-02T09:00:00"},
      {"Asia/Seoul", "2024-05-01T08:00:00Z", "2024-05-01T06:00:00Z", "FREQ=DAILY", {}, true, "2024-05-02T08:00:00Z",
       "2024-05-02T06:00:00Z"},
      {"UTC", {}, {}, "FREQ=DAILY", {}, false, {}, {}},
      {"UTC", "2024-05-01T09:00:00", {}, "FREQ=NEVER", {}, false, {}, {}},
  };
  for (const auto& c : cases) {
    // Must be set before the build call, which expands the series in the local zone. Being local
    // to the loop body, it is cleared before the next row sets its own.
    LocalZone zone(c.zone);
    RecurringTodoInput in;
    in.uid = "u-1";
    in.summary = "Water plants";
    in.due = c.due;
    in.start_date = c.start;
    in.rrule = c.rrule;
    in.exdate = c.exdate;
    auto next = build_next_recurring_todo_update(in);
    const std::string label = std::string(c.zone) + " " + c.due.value_or("-") + " " + c.start.value_or("-") + " " +
                              c.rrule;
    // A mismatch here ends the whole test, so later rows do not run; it also keeps the lines below
    // from reading a result that is not there.
    ASSERT_EQ(next.has_value(), c.has_next) << label;
    if (!next) continue;
    EXPECT_EQ(next->due, c.next_due) << label;
    EXPECT_EQ(next->start, c.next_start) << label;
    EXPECT_NE(next->ical.find("STATUS:NEEDS-ACTION"), std::string::npos) << label;
    // The rule is carried over as it was given: the COUNT=2 row still expects COUNT=2 in the new
    // text, not a count lowered by one.
    EXPECT_NE(next->ical.find("RRULE:" + std::string(c.rrule)), std::string::npos) << label;
  }
}

// The due moves by one day, from 1 to 2 May, and the absolute trigger moves by the same day, from
// 30 April 23:00 UTC to 1 May 23:00 UTC. The relative trigger holds a distance instead of a date,
// so its text must not change.
TEST(RecurringTodoNext, AnAbsoluteAlarmMovesWithTheDueAndARelativeOneStays) {
  LocalZone zone("Asia/Seoul");
  RecurringTodoInput in;
  in.uid = "u-2";
  in.due = "2024-05-01T09:00:00";
  in.rrule = "FREQ=DAILY";
  // 09:00 in Seoul is 00:00 UTC: an hour before is 23:00 UTC the day before.
  in.alarms = {"BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER;VALUE=DATE-TIME:20240430T230000Z\r\nEND:VALARM\r\n",
               "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n"};
  auto next = build_next_recurring_todo_update(in);
  ASSERT_TRUE(next);
  EXPECT_NE(next->ical.find("TRIGGER;VALUE=DATE-TIME:20240501T230000Z"), std::string::npos) << next->ical;
  EXPECT_NE(next->ical.find("TRIGGER:-PT15M"), std::string::npos) << next->ical;
  // The old instant has to be gone as well; finding the new one alone would not show an alarm that
  // was added beside the old one.
  EXPECT_EQ(next->ical.find("20240430T230000Z"), std::string::npos) << next->ical;
}

TEST(TodoDateTexts, EachFormIsReadAndWrittenAsItCame) {
  LocalZone zone("Asia/Seoul");
  EXPECT_EQ(compact_todo_rrule_datetime("2024-05-01T09:00:00Z"), "20240501T090000Z");
  EXPECT_EQ(compact_todo_rrule_datetime("2024-05-01T09:00:00+09:00"), "20240501T090000+0900");
  // A comma list is compacted piece by piece, and the space after the comma is dropped.
  EXPECT_EQ(compact_todo_rrule_datetime("2024-05-01T09:00:00, 2024-05-02T09:00:00"),
            "20240501T090000,20240502T090000");
  const auto at = parse_todo_datetime_to_utc("2024-05-01T09:00:00+09:00");
  // Guards the dereferences of at below.
  ASSERT_TRUE(at);
  // The first argument lends its form and nothing else; its January date does not reach the
  // result. The instant is 00:00 UTC, so the 'Z' form shows 00:00 and the zoneless form below
  // shows 09:00, the same moment on a Seoul clock.
  EXPECT_EQ(format_todo_datetime_like("2024-01-01T00:00:00Z", *at, rtz::local_zone()), "2024-05-01T00:00:00Z");
  EXPECT_EQ(format_todo_datetime_like("2024-01-01T00:00:00", *at, rtz::local_zone()), "2024-05-01T09:00:00");
  EXPECT_EQ(format_todo_datetime_like("2024-01-01", *at, rtz::local_zone()), "2024-05-01");
  // A zoneless date-time and a date are read as UTC.
  EXPECT_EQ(parse_todo_datetime_to_utc("2024-05-01T09:00:00"), parse_todo_datetime_to_utc("2024-05-01T09:00:00Z"));
  EXPECT_EQ(parse_todo_datetime_to_utc("2024-05-01"), parse_todo_datetime_to_utc("2024-05-01T00:00:00Z"));
  // Seconds are required: a time that stops at the minutes is refused, as is a month 13.
  EXPECT_FALSE(parse_todo_datetime_to_utc("2024-05-01T09:00"));
  EXPECT_FALSE(parse_todo_datetime_to_utc("2024-13-01"));
  EXPECT_FALSE(parse_todo_datetime_to_utc("soon"));
}

// In the third row the stored pieces are trimmed, the blank one between the commas is dropped, and
// the occurrence is compacted to 20240503T090000 and appended. In the fourth its compact form is
// already listed, so the list is just tidied. A list of blanks counts as no list.
TEST(TodoExdate, AnOccurrenceIsAddedOnceAndBlankPiecesAreDropped) {
  const struct {
    std::optional<std::string> current;
    const char* occurrence;
    const char* expected;
  } cases[] = {
      {{}, "2024-05-03T09:00:00", "20240503T090000"},
      {"  ", "2024-05-03", "20240503"},
      {" 20240501T090000 , ,20240502T090000", "2024-05-03T09:00:00", "20240501T090000,20240502T090000,20240503T090000"},
      {" 20240501T090000 , ,20240502T090000", "2024-05-02T09:00:00", "20240501T090000,20240502T090000"},
      // Stored pieces are not compacted, so a dashed date does not match its compact entry.
      {"2024-05-01", "2024-05-01", "2024-05-01,20240501"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(append_todo_exdate(c.current, c.occurrence), c.expected) << c.current.value_or("<none>");
}

TEST(TodoPushUrlsTest, AStoredUrlIsKeptTrimmedAndOtherwiseTheUidBecomesOneSegment) {
  const std::string base = "https://dav.example:8443/";
  // The first field keeps the stored path as it is, apart from the trimmed blanks, while the
  // second is that path resolved against the base. The '/' that ends the base and the one that
  // starts the path do not double.
  EXPECT_EQ(recurring_todo_push_urls(base, std::string("  /cal/home/work/abc.ics "), "/cal/home/work/", "abc"),
            (TodoPushUrls{"/cal/home/work/abc.ics", "https://dav.example:8443/cal/home/work/abc.ics"}));
  // With no stored URL, both fields hold the same absolute address, built from the collection
  // path, the UID and ".ics".
  EXPECT_EQ(recurring_todo_push_urls(base, std::nullopt, "/cal/work/", "abc"),
            (TodoPushUrls{"https://dav.example:8443/cal/work/abc.ics", "https://dav.example:8443/cal/work/abc.ics"}));
  // A blank stored URL counts as none. Each '/' in the UID becomes %2F and the space %20, so the
  // UID stays one segment; left as they are, the slashes would make ".." a path step of its own
  // and the address could point elsewhere in the collection's tree.
  EXPECT_EQ(recurring_todo_push_urls(base, std::string("   "), "/cal/work/", "a/../b c"),
            (TodoPushUrls{"https://dav.example:8443/cal/work/a%2F..%2Fb%20c.ics",
                          "https://dav.example:8443/cal/work/a%2F..%2Fb%20c.ics"}));
}

}  // namespace
}  // namespace brimlet::commands::calendar
