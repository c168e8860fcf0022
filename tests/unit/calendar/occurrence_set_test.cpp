// The rows an event expands into: the occurrences of its start, its rule and its own dates (RDATE) less its
// excluded dates (EXDATE), and the end of an all-day event written without an end. Events are given as the reader
// stores them; every expected time is worked out from RFC 5545 by hand (Seoul is nine hours east of UTC all year, Los
// Angeles eight hours west in January, Berlin one hour east until 2027-03-28 01:00 UTC and two after), under each
// local zone the program runs in.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "calendar/recurrence/instances.h"
#include "calendar/tz/zone.h"

namespace brimlet::calendar::recurrence {
namespace {

// Feeds hand-written events to compute_instances and compares the resulting rows, flattened to one
// line of text by shown, with text worked out beforehand. OccurrenceSet is parameterized by zone
// name: SetUp installs that zone as the shared local zone, check walks a table of cases under it,
// and TearDown removes it again. The same events therefore run under three zones, and a case lists
// its rows per zone only where the local zone matters, as for floating times and all-day series.
// Exceptions are passed beside the table and apply to each case in it.
struct Case {
  const char* name;
  models::Event event;
  // The tables fill a Case by position, so both bounds have to be written out to reach rows, even
  // where they equal these defaults.
  const char* range_start = "2027-01-01T00:00:00Z";
  const char* range_end = "2027-02-01T00:00:00Z";
  // The rows as "begin end recurrence-id" joined by " | ", by local zone; a case written once holds in every zone.
  std::map<std::string, std::string> rows;
};

// The shape of dtstart matters: a trailing Z is UTC, no Z is a wall time in event_timezone or else
// in the local zone, and a bare date needs all_day, which the caller has to set. A null dtend
// leaves the length to duration or to the default for the kind of event.
models::Event event(std::string dtstart, std::optional<std::string> dtend) {
  models::Event e;
  // Events built here share this id and uid. An exception keeps the uid but must get an id of its
  // own, since shown prints that id after "by".
  e.id = "master";
  e.uid = "u";
  e.dtstart = std::move(dtstart);
  e.dtend = std::move(dtend);
  e.status = "confirmed";
  return e;
}

// The event is taken by value, so the change touches only this copy. The change is a plain
// function pointer: a lambda passed here must capture nothing, or it will not convert.
models::Event with(models::Event e, void (*change)(models::Event&)) {
  change(e);
  return e;
}

// Rows are joined in the order they come, so one string comparison checks their number and order
// as well as their times. No rows give an empty string.
std::string shown(const std::vector<ExpandedInstance>& rows) {
  std::string out;
  for (const auto& r : rows) {
    if (!out.empty()) out += " | ";
    // A dash stands for a missing recurrence id, which is how a single event without a rule or
    // dates of its own shows up.
    out += r.begin_time + " " + r.end_time + " " + r.recurrence_id.value_or("-");
    if (r.exception_event_id) out += " by " + *r.exception_event_id;
  }
  return out;
}

// The recurrence ids expected here follow the form of the event's start, not of the begin time: a
// UTC start gives a UTC id, a zoned or floating start gives the wall time without Z, and an
// all-day start gives a date.
const std::vector<Case>& cases() {
  static const std::vector<Case> table{
      {"dates of its own without a rule",
       with(event("2027-01-02T15:36:43Z", "2027-01-02T16:36:43Z"), [](auto& e) { e.rdate = "20270103T153643Z"; }),
       "2027-01-01T00:00:00Z", "2027-02-01T00:00:00Z",
       {{"", "2027-01-02T15:36:43Z 2027-01-02T16:36:43Z 2027-01-02T15:36:43Z | "
             "2027-01-03T15:36:43Z 2027-01-03T16:36:43Z 2027-01-03T15:36:43Z"}}},
      {"a date of its own beside a rule, after a clock change of the series' zone",
       with(event("2027-03-26T09:00:00", "2027-03-26T10:00:00"),
            [](auto& e) {
              // Berlin puts its clocks forward on 28 March, between the rule's last day and the
              // extra date. 09:00 is therefore 08:00 UTC on the 26th and 27th but 07:00 UTC on the
              // 29th, while the recurrence ids stay at 09:00.
              e.event_timezone = "Europe/Berlin";
              // COUNT limits the rule alone: it yields the 26th and 27th, and the extra date makes
              // a third row without being counted.
              e.rrule = "FREQ=DAILY;COUNT=2";
              e.rdate = "20270329T090000";
            }),
       "2027-03-01T00:00:00Z", "2027-04-01T00:00:00Z",
       {{"", "2027-03-26T08:00:00Z 2027-03-26T09:00:00Z 2027-03-26T09:00:00 | "
             "2027-03-27T08:00:00Z 2027-03-27T09:00:00Z 2027-03-27T09:00:00 | "
             "2027-03-29T07:00:00Z 2027-03-29T08:00:00Z 2027-03-29T09:00:00"}}},
      {"a date of its own that repeats the start is one occurrence",
       with(event("2027-01-02T15:36:43Z", "2027-01-02T16:36:43Z"),
            [](auto& e) { e.rdate = "20270102T153643Z,20270105T153643Z"; }),
       "2027-01-01T00:00:00Z", "2027-02-01T00:00:00Z",
       {{"", "2027-01-02T15:36:43Z 2027-01-02T16:36:43Z 2027-01-02T15:36:43Z | "
             "2027-01-05T15:36:43Z 2027-01-05T16:36:43Z 2027-01-05T15:36:43Z"}}},
      {"an excluded date takes a date of its own away",
       with(event("2027-01-02T15:36:43Z", "2027-01-02T16:36:43Z"),
            [](auto& e) {
              // Exclusion comes after the rule, the start and the extra dates are joined: of the
              // 3rd and 4th only the 4th is left, next to the start on the 2nd.
              e.rdate = "20270103T153643Z,20270104T153643Z";
              e.exdate = "20270103T153643Z";
            }),
       "2027-01-01T00:00:00Z", "2027-02-01T00:00:00Z",
       {{"", "2027-01-02T15:36:43Z 2027-01-02T16:36:43Z 2027-01-02T15:36:43Z | "
             "2027-01-04T15:36:43Z 2027-01-04T16:36:43Z 2027-01-04T15:36:43Z"}}},
      {"a date of its own outside the range is not listed",
       with(event("2027-01-02T15:36:43Z", "2027-01-02T16:36:43Z"), [](auto& e) { e.rdate = "20270303T153643Z"; }),
       "2027-01-01T00:00:00Z", "2027-02-01T00:00:00Z",
       {{"", "2027-01-02T15:36:43Z 2027-01-02T16:36:43Z 2027-01-02T15:36:43Z"}}},
      {"a date of its own written in the series' zone",
       with(event("2027-01-02T09:00:00", "2027-01-02T10:00:00"),
            [](auto& e) {
              // With a zone of its own the event gives the same rows under each local zone: 09:00
              // in New York in January is 14:00 UTC. The next case has no such zone and so needs
              // rows per local zone.
              e.event_timezone = "America/New_York";
              e.rdate = "20270104T090000";
            }),
       "2027-01-01T00:00:00Z", "2027-02-01T00:00:00Z",
       {{"", "2027-01-02T14:00:00Z 2027-01-02T15:00:00Z 2027-01-02T09:00:00 | "
             "2027-01-04T14:00:00Z 2027-01-04T15:00:00Z 2027-01-04T09:00:00"}}},
      {"a floating date of its own is a wall time of the local zone",
       with(event("2027-01-02T09:00:00", "2027-01-02T10:00:00"), [](auto& e) { e.rdate = "20270104T090000"; }),
       "2027-01-01T00:00:00Z", "2027-02-01T00:00:00Z",
       {{"UTC", "2027-01-02T09:00:00Z 2027-01-02T10:00:00Z 2027-01-02T09:00:00 | "
                "2027-01-04T09:00:00Z 2027-01-04T10:00:00Z 2027-01-04T09:00:00"},
        {"Asia/Seoul", "2027-01-02T00:00:00Z 2027-01-02T01:00:00Z 2027-01-02T09:00:00 | "
                       "2027-01-04T00:00:00Z 2027-01-04T01:00:00Z 2027-01-04T09:00:00"},
        {"America/Los_Angeles", "2027-01-02T17:00:00Z 2027-01-02T18:00:00Z 2027-01-02T09:00:00 | "
                                "2027-01-04T17:00:00Z 2027-01-04T18:00:00Z 2027-01-04T09:00:00"}}},
      {"a period of its own is the occurrence from the period's start to its end",
       with(event("2027-01-02T15:36:43Z", "2027-01-02T16:36:43Z"), [](auto& e) { e.rdate = "20270103T153643Z/PT3H"; }),
       "2027-01-01T00:00:00Z", "2027-02-01T00:00:00Z",
       {{"", "2027-01-02T15:36:43Z 2027-01-02T16:36:43Z 2027-01-02T15:36:43Z | "
             "2027-01-03T15:36:43Z 2027-01-03T18:36:43Z 2027-01-03T15:36:43Z"}}},
      // All-day dates are the local zone's days, from its midnight to the next.
      {"an all-day date of its own",
       with(event("2027-01-02", "2027-01-03"),
            [](auto& e) {
              // Day bounds are local midnights, so 2 January in Seoul runs from 15:00 UTC on the
              // 1st to 15:00 UTC on the 2nd.
              e.all_day = true;
              // The extra date is a bare date like the start, and it takes its one-day length from
              // the event.
              e.rdate = "20270105";
            }),
       "2027-01-01T00:00:00Z", "2027-02-01T00:00:00Z",
       {{"UTC", "2027-01-02T00:00:00Z 2027-01-03T00:00:00Z 2027-01-02 | 2027-01-05T00:00:00Z 2027-01-06T00:00:00Z 2027-01-05"},
        {"Asia/Seoul", "2027-01-01T15:00:00Z 2027-01-02T15:00:00Z 2027-01-02 | "
                       "2027-01-04T15:00:00Z 2027-01-05T15:00:00Z 2027-01-05"},
        {"America/Los_Angeles", "2027-01-02T08:00:00Z 2027-01-03T08:00:00Z 2027-01-02 | "
                                "2027-01-05T08:00:00Z 2027-01-06T08:00:00Z 2027-01-05"}}},
      {"an all-day date of its own without an end lasts the day",
       with(event("2027-01-02", std::nullopt),
            [](auto& e) {
              // With neither an end nor a duration the length falls back to one day, so the
              // expected rows equal those of the case above.
              e.all_day = true;
              e.rdate = "20270105";
            }),
       "2027-01-01T00:00:00Z", "2027-02-01T00:00:00Z",
       {{"UTC", "2027-01-02T00:00:00Z 2027-01-03T00:00:00Z 2027-01-02 | 2027-01-05T00:00:00Z 2027-01-06T00:00:00Z 2027-01-05"},
        {"Asia/Seoul", "2027-01-01T15:00:00Z 2027-01-02T15:00:00Z 2027-01-02 | "
                       "2027-01-04T15:00:00Z 2027-01-05T15:00:00Z 2027-01-05"},
        {"America/Los_Angeles", "2027-01-02T08:00:00Z 2027-01-03T08:00:00Z 2027-01-02 | "
                                "2027-01-05T08:00:00Z 2027-01-06T08:00:00Z 2027-01-05"}}},
  };
  return table;
}

// A single event keeps its dates as written; a series' all-day occurrences are the local days.
const std::vector<Case>& all_day_end_cases() {
  // Shared by the three series cases below: leaving out the end, or narrowing the range, must not
  // change the rows.
  static const std::map<std::string, std::string> two_days{
      {"UTC", "2027-01-05T00:00:00Z 2027-01-06T00:00:00Z 2027-01-05 | 2027-01-06T00:00:00Z 2027-01-07T00:00:00Z 2027-01-06"},
      {"Asia/Seoul", "2027-01-04T15:00:00Z 2027-01-05T15:00:00Z 2027-01-05 | "
                     "2027-01-05T15:00:00Z 2027-01-06T15:00:00Z 2027-01-06"},
      {"America/Los_Angeles", "2027-01-05T08:00:00Z 2027-01-06T08:00:00Z 2027-01-05 | "
                              "2027-01-06T08:00:00Z 2027-01-07T08:00:00Z 2027-01-06"}};
  static const std::vector<Case> table{
      {"a single all-day event with its end", with(event("2027-01-05", "2027-01-06"), [](auto& e) { e.all_day = true; }),
       "2027-01-01T00:00:00Z", "2027-02-01T00:00:00Z", {{"", "2027-01-05 2027-01-06 -"}}},
      {"a single all-day event without an end", with(event("2027-01-05", std::nullopt), [](auto& e) { e.all_day = true; }),
       "2027-01-01T00:00:00Z", "2027-02-01T00:00:00Z", {{"", "2027-01-05 2027-01-06 -"}}},
      {"a single all-day event of two days' duration",
       with(event("2027-01-05", std::nullopt),
            [](auto& e) {
              e.all_day = true;
              // The end of an all-day event is exclusive: two days from the 5th cover the 5th and
              // 6th and give the 7th as end.
              e.duration = "P2D";
            }),
       "2027-01-01T00:00:00Z", "2027-02-01T00:00:00Z", {{"", "2027-01-05 2027-01-07 -"}}},
      {"a single timed event without an end is an instant", event("2027-01-05T10:00:00Z", std::nullopt),
       "2027-01-01T00:00:00Z", "2027-02-01T00:00:00Z", {{"", "2027-01-05T10:00:00Z 2027-01-05T10:00:00Z -"}}},
      {"an all-day series with its end",
       with(event("2027-01-05", "2027-01-06"),
            [](auto& e) {
              e.all_day = true;
              e.rrule = "FREQ=DAILY;COUNT=2";
            }),
       "2027-01-01T00:00:00Z", "2027-02-01T00:00:00Z", two_days},
      {"an all-day series without an end",
       with(event("2027-01-05", std::nullopt),
            [](auto& e) {
              e.all_day = true;
              e.rrule = "FREQ=DAILY;COUNT=2";
            }),
       "2027-01-01T00:00:00Z", "2027-02-01T00:00:00Z", two_days},
      // Each day began before the range's start, in every zone, and still runs at it.
      {"an all-day series without an end, from the middle of its first day",
       with(event("2027-01-05", std::nullopt),
            [](auto& e) {
              // The first day is found only if its missing end counts as a full day. In Seoul it
              // began at 15:00 UTC on the 4th and ends at 15:00 UTC on the 5th, three hours into
              // the range; with no length it would lie wholly before it. The second day begins
              // before the range's end even in Los Angeles, at 08:00 UTC on the 6th.
              e.all_day = true;
              e.rrule = "FREQ=DAILY;COUNT=2";
            }),
       "2027-01-05T12:00:00Z", "2027-01-06T12:00:00Z", two_days},
  };
  return table;
}

// The parameter serves twice, as the name looked up for the local zone and as the key into a
// case's rows, so the two spellings must match exactly.
class OccurrenceSet : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { tz::set_local_zone(tz::find(GetParam())); }
  // Runs even when an assertion has ended the test body early, so the zone does not leak into
  // later tests.
  void TearDown() override { tz::set_local_zone(std::nullopt); }
  // A failed ASSERT returns from this function and skips the remaining cases of the table, while a
  // mismatch in the rows is only recorded and the loop goes on.
  void check(const std::vector<Case>& table, const std::vector<models::Event>& exceptions = {}) {
    for (const auto& c : table) {
      SCOPED_TRACE(c.name);
      auto expected = c.rows.find(GetParam());
      // Rows for the exact zone win over the entry under the empty key. A case that has neither
      // stops at the next assertion, before the iterator is read.
      if (expected == c.rows.end()) expected = c.rows.find("");
      ASSERT_NE(expected, c.rows.end());
      auto rows = compute_instances(c.event, exceptions, c.range_start, c.range_end);
      ASSERT_TRUE(rows) << rows.error();
      EXPECT_EQ(shown(*rows), expected->second);
    }
  }
};

TEST_P(OccurrenceSet, AStartItsRuleAndItsOwnDatesLessItsExcludedOnes) { check(cases()); }

TEST_P(OccurrenceSet, AnAllDayEventWithoutAnEndLastsADay) { check(all_day_end_cases()); }

// A date of its own is an occurrence like any other: an exception row replaces it, and a cancelled one drops it.
TEST_P(OccurrenceSet, ExceptionsReplaceOccurrencesOfItsOwnDates) {
  auto master = event("2027-01-02T15:36:43Z", "2027-01-02T16:36:43Z");
  master.rdate = "20270103T153643Z,20270104T153643Z";
  // Without an end the length comes from the duration set below: 18:00 plus 30 minutes gives
  // 18:30, not the master's hour.
  auto moved = event("2027-01-03T18:00:00Z", std::nullopt);
  moved.id = "moved";
  // Names the slot being replaced, not the new start. The row begins at 18:00 but still carries
  // 15:36:43 as its recurrence id.
  moved.recurrence_id = "2027-01-03T15:36:43Z";
  moved.duration = "PT30M";
  auto cancelled = event("2027-01-04T15:36:43Z", "2027-01-04T16:36:43Z");
  cancelled.id = "cancelled";
  cancelled.recurrence_id = "2027-01-04T15:36:43Z";
  // Written in capitals, unlike the lower-case status event() sets; the occurrence on the 4th must
  // drop out all the same.
  cancelled.status = "CANCELLED";
  check({{"moved and cancelled", master, "2027-01-01T00:00:00Z", "2027-02-01T00:00:00Z",
          {{"", "2027-01-02T15:36:43Z 2027-01-02T16:36:43Z 2027-01-02T15:36:43Z | "
                "2027-01-03T18:00:00Z 2027-01-03T18:30:00Z 2027-01-03T15:36:43Z by moved"}}}},
        {moved, cancelled});
  // An all-day exception written without an end lasts its day as well.
  auto days = event("2027-01-05", std::nullopt);
  days.all_day = true;
  days.rrule = "FREQ=DAILY;COUNT=2";
  // Moves the day of the 6th to the 9th. With no end, the expected end is the 10th.
  auto shifted = event("2027-01-09", std::nullopt);
  shifted.id = "shifted";
  shifted.all_day = true;
  shifted.recurrence_id = "2027-01-06";
  const std::map<std::string, std::string> first_day{
      {"UTC", "2027-01-05T00:00:00Z 2027-01-06T00:00:00Z 2027-01-05"},
      {"Asia/Seoul", "2027-01-04T15:00:00Z 2027-01-05T15:00:00Z 2027-01-05"},
      {"America/Los_Angeles", "2027-01-05T08:00:00Z 2027-01-06T08:00:00Z 2027-01-05"}};
  std::map<std::string, std::string> rows;
  // Only the first row depends on the zone. The exception keeps its dates as written, as a single
  // all-day event does, while the series' own day is shown as local midnights.
  for (const auto& [zone, text] : first_day) rows[zone] = text + " | 2027-01-09 2027-01-10 2027-01-06 by shifted";
  check({{"an all-day exception", days, "2027-01-01T00:00:00Z", "2027-02-01T00:00:00Z", rows}}, {shifted});
}

// One zone at UTC, one east and one west of it, so that a local midnight falls on, before and
// after the UTC one.
INSTANTIATE_TEST_SUITE_P(Zones, OccurrenceSet, ::testing::Values("UTC", "Asia/Seoul", "America/Los_Angeles"),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (auto& c : name) {
                             // GoogleTest accepts only letters, digits and underscores in a
                             // parameter's name, so Asia/Seoul becomes Asia_Seoul.
                             if (c == '/') c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace brimlet::calendar::recurrence
