/*
 * Checks functions that read calendar text and times and turn them into values, mostly through
 * tables of inputs and expected results. A refused input is expected as an empty optional, except
 * in the normalizer, which hands back text in every case. The last test depends on shared state:
 * it chooses a local zone before each conversion and clears that choice at the end.
 */
#include "caldav/ical/text_input.h"

#include <gtest/gtest.h>

namespace brimlet::caldav::ical {
namespace {

using namespace std::chrono;

calendar::tz::Instant utc(int y, unsigned m, unsigned d, int h, int mi, int s = 0) {
  return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

TEST(UnfoldLinesTest, JoinsContinuationsAndDropsCarriageReturns) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A fold loses its line break and exactly one blank or tab. In the third case the continuation
  // joins the empty line before it, not "A:1", so one of its two blanks stays.
  const Case cases[] = {
      {"SUMMARY:ab\r\n cd\r\nX:1", "SUMMARY:abcd\nX:1"},
      {"A:1\n\tB", "A:1B"},
      {"A:1\n\r\n  two blanks", "A:1\n two blanks"},  // a blank line in between is not a continuation
      {"A:1\r\r\n x", "A:1x"},
      {" lead", " lead"},  // the very first line is no continuation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(unfold_lines(c.in), c.out);
  }
}

TEST(DateTimeInputTest, ReadsTheFormsOfStoredAndSentTimes) {
  const auto w = [](int h) {
    return calendar::tz::Wall{local_days{2024y / 1 / 15}.time_since_epoch()} + hours{h};
  };
  struct Case {
    const char* text;
    std::optional<DateTimeInput> expected;
  };
  // The flag is true only for a trailing "Z"; the wall time stays 09:00 either way, and a fraction
  // of a second is dropped.
  const Case cases[] = {
      {"20240115T090000", DateTimeInput{w(9), false}},
      {"2024-01-15T09:00:00", DateTimeInput{w(9), false}},
      {"2024-01-15T09:00:00.123Z", DateTimeInput{w(9), true}},
      {"20240115T090000Z", DateTimeInput{w(9), true}},
      {"2024-01-15 09:00:00", std::nullopt},  // the removed blank leaves no "T"
      {"2024-01-15", std::nullopt},
      {"20240132T090000", std::nullopt},
      {"20240115T250000", std::nullopt},
      {"tomorrow", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_datetime_input(c.text), c.expected);
  }
  EXPECT_EQ(parse_date_input("2024-01-15T09:00:00"), 2024y / 1 / 15);
  EXPECT_EQ(parse_date_input("2024011"), std::nullopt);
  EXPECT_EQ(parse_date_input("20240230"), std::nullopt);
}

TEST(NormalizeDatetimeTest, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Text that is no date or time comes back without its separators rather than as an error, as the
  // last case shows.
  const Case cases[] = {
      {"20240115T090000Z", "2024-01-15T09:00:00Z"},
      {"20240115T090000", "2024-01-15T09:00:00"},
      {"2024-01-15T09:00:00.250Z", "2024-01-15T09:00:00Z"},
      {"20240115", "2024-01-15"},
      {"2024011", "2024011"},
      {"2024-01-15 09:00", "202401150900"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_datetime(c.in), c.out);
  }
}

TEST(LocalMidnightTest, FollowsTheChosenLocalZone) {
  struct Case {
    const char* zone;
    year_month_day date;
    calendar::tz::Instant expected;
  };
  const Case cases[] = {
      {"UTC", 2024y / 1 / 15, utc(2024, 1, 15, 0, 0)},
      {"Asia/Seoul", 2024y / 1 / 15, utc(2024, 1, 14, 15, 0)},
      {"America/Los_Angeles", 2024y / 1 / 15, utc(2024, 1, 15, 8, 0)},
      // Santiago's clocks jump from 00:00 to 01:00 (-04 to -03): the date begins at 01:00 local.
      {"America/Santiago", 2024y / 9 / 8, utc(2024, 9, 8, 4, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    calendar::tz::set_local_zone(calendar::tz::find(c.zone));
    EXPECT_EQ(date_local_midnight_utc(c.date), c.expected);
  }
  // The zone choice outlives a test, so without this reset later tests would run in Santiago's
  // zone. The loop uses EXPECT, which continues after a failed check and so still gets here.
  calendar::tz::set_local_zone(std::nullopt);
}

}  // namespace
}  // namespace brimlet::caldav::ical
