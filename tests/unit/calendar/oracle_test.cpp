// Our expander against libical's own recurrence expansion of the same VEVENT, for rules whose occurrences lie
// away from daylight-saving edges (where the two differ on purpose: a skipped hour, a repeated hour).
#include <gtest/gtest.h>

#include "calendar/recurrence/expander.h"
#include "calendar/storage/mappers.h"
#include "support/ical_oracle.h"

namespace brimlet::calendar::recurrence {
namespace {

// Expands the same iCalendar lines twice, once through libical by way of oracle_starts and once
// through parse_set and between, and requires equal lists of start times. Both sides are reduced
// to epoch seconds, so zones and text forms play no part in the comparison. This helper turns the
// window's UTC bounds into those seconds for both.
std::int64_t oracle_epoch_of(const char* utc) {
  auto instant = storage::parse_utc_ts(utc);
  // An ASSERT cannot be used in a function that returns a value, so a bad bound is recorded as a
  // failure and the run goes on with 0.
  EXPECT_TRUE(instant) << utc;
  return instant ? instant->time_since_epoch().count() : 0;
}

TEST(ExpanderOracle, AgreesWithLibicalAwayFromDaylightSavingEdges) {
  struct Case {
    const char *name, *lines, *from, *to;
  };
  // Windows are in UTC while most starts are wall times. In the UNTIL case 18:00 in Berlin is
  // 16:00 UTC, so 20 June falls after the 12:00 UTC limit and the last start is on the 19th.
  const Case cases[] = {
      {"weekly two days in Berlin", "DTSTART;TZID=Europe/Berlin:20240108T090000\nRRULE:FREQ=WEEKLY;BYDAY=MO,WE",
       "2024-01-01T00:00:00Z", "2025-01-01T00:00:00Z"},
      {"every other week with a count", "DTSTART;TZID=America/New_York:20240102T143000\nRRULE:FREQ=WEEKLY;INTERVAL=2;COUNT=20",
       "2024-01-01T00:00:00Z", "2025-01-01T00:00:00Z"},
      {"last day of the month", "DTSTART;TZID=America/Los_Angeles:20240131T120000\nRRULE:FREQ=MONTHLY;BYMONTHDAY=-1",
       "2024-01-01T00:00:00Z", "2026-01-01T00:00:00Z"},
      {"last weekday of the month", "DTSTART:20240131T090000Z\nRRULE:FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1",
       "2024-01-01T00:00:00Z", "2026-01-01T00:00:00Z"},
      {"second Tuesday", "DTSTART;TZID=Asia/Seoul:20240109T100000\nRRULE:FREQ=MONTHLY;BYDAY=2TU;COUNT=18",
       "2024-01-01T00:00:00Z", "2026-01-01T00:00:00Z"},
      {"February 29", "DTSTART:20240229T100000Z\nRRULE:FREQ=YEARLY", "2024-01-01T00:00:00Z", "2037-01-01T00:00:00Z"},
      {"daily with excluded days", "DTSTART;TZID=Asia/Tokyo:20240601T080000\nRRULE:FREQ=DAILY;COUNT=30\n"
                                   "EXDATE;TZID=Asia/Tokyo:20240603T080000,20240610T080000",
       "2024-05-01T00:00:00Z", "2024-08-01T00:00:00Z"},
      {"until in the zone", "DTSTART;TZID=Europe/Berlin:20240601T180000\nRRULE:FREQ=DAILY;UNTIL=20240620T120000Z",
       "2024-05-01T00:00:00Z", "2024-08-01T00:00:00Z"},
      {"hourly within office hours", "DTSTART;TZID=Europe/London:20240603T090000\nRRULE:FREQ=HOURLY;BYHOUR=9,10,11,14;COUNT=40",
       "2024-06-01T00:00:00Z", "2024-07-01T00:00:00Z"},
      {"a window well after the start", "DTSTART;TZID=Australia/Sydney:20200106T110000\nRRULE:FREQ=WEEKLY;BYDAY=MO,FR",
       "2024-05-01T00:00:00Z", "2024-09-01T00:00:00Z"},
      {"yearly in a given month", "DTSTART;TZID=America/Chicago:20240715T170000\nRRULE:FREQ=YEARLY;BYMONTH=7,12;BYMONTHDAY=15",
       "2024-01-01T00:00:00Z", "2030-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t from = oracle_epoch_of(c.from), to = oracle_epoch_of(c.to);
    auto oracle = testing::oracle_starts(testing::oracle_vevent(c.lines), from, to);
    ASSERT_TRUE(oracle);
    // Two empty lists would compare equal, so a case whose window holds no occurrence has to fail
    // here.
    ASSERT_FALSE(oracle->empty());
    auto set = parse_set(c.lines);
    ASSERT_TRUE(set) << set.error();
    // The last argument caps the number of items. A list cut short could not be compared in full,
    // hence the check on truncated.
    const auto ours = between(*set, tz::Instant{std::chrono::seconds{from}}, tz::Instant{std::chrono::seconds{to}}, 10'000);
    EXPECT_FALSE(ours.truncated);
    std::vector<std::int64_t> starts;
    // Starts at or after the window's end are left out, so that an occurrence exactly on the bound
    // does not count as a difference.
    for (const auto& o : ours.items)
      if (o.instant.time_since_epoch().count() < to) starts.push_back(o.instant.time_since_epoch().count());
    EXPECT_EQ(starts, *oracle);
  }
}

}  // namespace
}  // namespace brimlet::calendar::recurrence
