#include <gtest/gtest.h>

#include "calendar/frame_normalize.h"
#include "commands/calendar/request_frame.h"
#include "support/zone_for_scope.h"

namespace brimlet::commands::calendar {
namespace {

struct DtendCase {
  const char *start, *end, *moved;
  std::optional<std::string> expected;
};

TEST(RecomputeExceptionDtend, TheMovedStartKeepsTheMastersLength) {
  const DtendCase cases[] = {
      {"2025-01-06T09:00:00", "2025-01-06T10:30:00", "2025-01-13T09:00:00", "2025-01-13T10:30:00"},
      // A "Z" on the master's end decides the suffix, whatever the other two carry.
      {"2025-01-06T09:00:00Z", "2025-01-06T10:00:00Z", "2025-01-13T09:00:00", "2025-01-13T10:00:00Z"},
      {"2025-01-06T09:00:00", "2025-01-06T10:00:00", "2025-01-13T09:00:00Z", "2025-01-13T10:00:00"},
      // Compact forms read as well; the answer is always the separated form.
      {"20250106T090000", "20250106T100000", "20250113T090000", "2025-01-13T10:00:00"},
      // Over midnight, over a month and a year end.
      {"2025-01-06T23:00:00", "2025-01-07T01:15:00", "2025-12-31T23:30:00", "2026-01-01T01:45:00"},
      // A wall-clock length across a clock change stays the wall-clock length.
      {"2027-03-27T09:00:00", "2027-03-27T10:00:00", "2027-03-28T01:30:00", "2027-03-28T02:30:00"},
      // A date alone does not read as a date-time.
      {"2025-01-06", "2025-01-07", "2025-01-13", std::nullopt},
      {"", "2025-01-06T10:00:00", "2025-01-13T09:00:00", std::nullopt},
      {"2025-01-06T09:00:00", "garbage", "2025-01-13T09:00:00", std::nullopt},
  };
  for (const char* zone : testing::kZonesAroundUtc) {
    testing::ZoneForScope in(zone);
    for (const auto& c : cases) {
      EXPECT_EQ(recompute_exception_dtend(c.start, c.end, c.moved), c.expected) << c.start << " " << c.moved << " " << zone;
    }
  }
}

TEST(ApplyFrame, OnlyTheValuesTheFrameHasReplaceTheirTargets) {
  std::string start = "2027-03-28T07:00:00Z";
  std::optional<std::string> end, list = "x";
  apply_frame(start, end, list, {"2027-03-28T09:00:00", std::nullopt, std::nullopt});
  EXPECT_EQ(start, "2027-03-28T09:00:00");
  EXPECT_FALSE(end);
  EXPECT_EQ(list, "x");
  apply_frame(start, end, list, {"a", "b", "c"});
  EXPECT_EQ(start, "a");
  EXPECT_EQ(end, "b");
  EXPECT_EQ(list, "c");
}

TEST(RequestFrame, UtcTimesBecomeTheSeriesWallTimeOnBothSidesOfAClockChange) {
  struct Case {
    const char *dtstart, *dtend;
    std::optional<std::string> request_zone;
    bool all_day;
    const char *start_after, *end_after;
  };
  const Case cases[] = {
      // Berlin moves from +01:00 to +02:00 on 28 March 2027: 09:00 wall time both days.
      {"2027-03-27T08:00:00Z", "2027-03-27T09:00:00Z", std::nullopt, false, "2027-03-27T09:00:00", "2027-03-27T10:00:00"},
      {"2027-03-28T07:00:00Z", "2027-03-28T08:00:00Z", std::nullopt, false, "2027-03-28T09:00:00", "2027-03-28T10:00:00"},
      // The request's own zone wins over the series'.
      {"2027-03-28T07:00:00Z", "2027-03-28T08:00:00Z", "Asia/Seoul", false, "2027-03-28T16:00:00", "2027-03-28T17:00:00"},
      // Wall times, all-day requests and an end without "Z" stay as sent.
      {"2027-03-28T09:00:00", "2027-03-28T10:00:00", std::nullopt, false, "2027-03-28T09:00:00", "2027-03-28T10:00:00"},
      {"2027-03-28T07:00:00Z", "2027-03-28T08:00:00Z", std::nullopt, true, "2027-03-28T07:00:00Z", "2027-03-28T08:00:00Z"},
      {"2027-03-28T07:00:00Z", "2027-03-28T10:00:00", std::nullopt, false, "2027-03-28T09:00:00", "2027-03-28T10:00:00"},
      {"2027-03-28T07:00:00Z", "2027-03-28T08:00:00Z", "Not/AZone", false, "2027-03-28T07:00:00Z", "2027-03-28T08:00:00Z"},
  };
  for (const char* zone : testing::kZonesAroundUtc) {
    testing::ZoneForScope in(zone);
    for (const auto& c : cases) {
      brimlet::calendar::requests::SplitRecurringEventRequest split;
      split.dtstart = c.dtstart;
      split.dtend = c.dtend;
      split.all_day = c.all_day;
      split.event_timezone = c.request_zone;
      normalize_split_request_frame(split, std::string("Europe/Berlin"));
      EXPECT_EQ(split.dtstart, c.start_after) << c.dtstart << " " << zone;
      EXPECT_EQ(split.dtend, c.end_after) << c.dtstart << " " << zone;

      brimlet::calendar::requests::UpdateEventExceptionRequest edit;
      edit.dtstart = c.dtstart;
      edit.dtend = c.dtend;
      edit.all_day = c.all_day;
      edit.event_timezone = c.request_zone;
      normalize_exception_request_frame(edit, std::string("Europe/Berlin"));
      EXPECT_EQ(edit.dtstart, c.start_after);
      EXPECT_EQ(edit.dtend, c.end_after);
    }
  }
  // Without any zone the times are kept as sent.
  brimlet::calendar::requests::UpdateEventExceptionRequest bare;
  bare.dtstart = "2027-03-28T07:00:00Z";
  normalize_exception_request_frame(bare, std::nullopt);
  EXPECT_EQ(bare.dtstart, "2027-03-28T07:00:00Z");
}

}  // namespace
}  // namespace brimlet::commands::calendar
