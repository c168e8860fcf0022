// Zoned UTC times moved into wall times, and a series start moved to its first occurrence.
#include <gtest/gtest.h>

#include "calendar/dtstart_align.h"
#include "calendar/frame_normalize.h"

namespace brimlet::calendar {
namespace {

// An empty result means there is nothing to rewrite. The first four calls each break one condition
// for a move: the event must not be all-day, its start must end in Z, and it must name a zone
// other than plain "UTC".
TEST(FrameNormalizeTest, Table) {
  using frame_normalize::to_event_timezone_frame;
  EXPECT_FALSE(to_event_timezone_frame("2024-03-05T00:30:00Z", std::nullopt, std::nullopt, true, "Asia/Seoul"));
  EXPECT_FALSE(to_event_timezone_frame("2024-03-05T00:30:00", std::nullopt, std::nullopt, false, "Asia/Seoul"));
  EXPECT_FALSE(to_event_timezone_frame("2024-03-05T00:30:00Z", std::nullopt, std::nullopt, false, std::nullopt));
  EXPECT_FALSE(to_event_timezone_frame("2024-03-05T00:30:00Z", std::nullopt, std::nullopt, false, "UTC"));
  // Unlike "UTC", this name does give a frame: the offset is zero, so the digits stay and only the
  // Z goes.
  auto etc = to_event_timezone_frame("2024-03-05T00:30:00Z", std::nullopt, std::nullopt, false, "Etc/UTC");
  // A fatal assertion, because the next line dereferences the optional.
  ASSERT_TRUE(etc);
  EXPECT_EQ(etc->dtstart, "2024-03-05T00:30:00");
  // The Windows zone name resolves to Seoul, UTC+9, so 00:30Z becomes 09:30. The end has no Z and
  // is not moved, which leaves dtend empty. In the exdate list only the entries with a Z shift;
  // the bare date and the space after the comma survive.
  auto seoul = to_event_timezone_frame("2024-03-05T00:30:00Z", std::string("2024-03-05T10:30:00"),
                                       std::string("20240306T003000Z, 20240307,20240308T003000Z"), false,
                                       "Korea Standard Time");
  ASSERT_TRUE(seoul);
  EXPECT_EQ(seoul->dtstart, "2024-03-05T09:30:00");
  EXPECT_FALSE(seoul->dtend);
  EXPECT_EQ(seoul->exdate, "20240306T093000, 20240307,20240308T093000");
  // A list holding only dates has nothing to shift, so exdate comes back empty even though both
  // times move.
  auto dates_only = to_event_timezone_frame("2024-03-05T00:30:00Z", std::string("2024-03-05T01:30:00Z"),
                                            std::string("20240307"), false, "Asia/Seoul");
  ASSERT_TRUE(dates_only);
  EXPECT_EQ(dates_only->dtend, "2024-03-05T10:30:00");
  EXPECT_FALSE(dates_only->exdate);
}

TEST(DtstartAlignTest, Table) {
  using dtstart_align::align_dtstart_to_first_occurrence;
  struct Case {
    const char* name;
    const char* dtstart;
    std::optional<std::string> dtend;
    bool all_day;
    std::optional<std::string> zone, rule;
    // An empty expected_start means that no alignment may be returned at all; expected_end is then
    // not looked at.
    std::optional<std::string> expected_start, expected_end;
  };
  // Start and end move by the same number of days, which keeps the length: from Tuesday to Friday
  // the 8th is three days, so an end on the 6th becomes the 9th.
  const Case cases[] = {
      // 2024-03-05 is a Tuesday; the rule's first occurrence is Wednesday the 6th.
      {"zoned Tuesday start", "2024-03-05T00:30:00Z", "2024-03-05T01:30:00Z", false, "Asia/Seoul",
       "FREQ=WEEKLY;BYDAY=MO,WE", "2024-03-06T00:30:00Z", "2024-03-06T01:30:00Z"},
      {"Monday start stays", "2024-03-04T00:30:00Z", std::nullopt, false, "Asia/Seoul", "FREQ=WEEKLY;BYDAY=MO,WE",
       std::nullopt, std::nullopt},
      {"all-day dates move", "2024-03-05", "2024-03-06", true, std::nullopt, "FREQ=WEEKLY;BYDAY=FR", "2024-03-08",
       "2024-03-09"},
      {"floating keeps its tail", "2024-03-05T09:00:00", std::nullopt, false, std::nullopt, "FREQ=MONTHLY;BYMONTHDAY=10",
       "2024-03-10T09:00:00", std::nullopt},
      {"unreadable rule", "2024-03-05T00:30:00Z", std::nullopt, false, "Asia/Seoul", "FREQ=SOMETIMES", std::nullopt,
       std::nullopt},
      {"empty rule", "2024-03-05T00:30:00Z", std::nullopt, false, "Asia/Seoul", "  ", std::nullopt, std::nullopt},
      {"unmovable end keeps the start", "2024-03-05", "garbage", true, std::nullopt, "FREQ=WEEKLY;BYDAY=FR",
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = align_dtstart_to_first_occurrence(c.dtstart, c.dtend, c.all_day, c.zone, c.rule, "test");
    // Fatal on a mismatch, so past the check below both optionals hold a value.
    ASSERT_EQ(got.has_value(), c.expected_start.has_value());
    if (!got) continue;
    EXPECT_EQ(got->dtstart, *c.expected_start);
    // Compares optionals, so a case without an end also checks that none is made up.
    EXPECT_EQ(got->dtend, c.expected_end);
  }
  // A moved wall time inside New York's skipped hour leaves the series unaligned.
  EXPECT_FALSE(align_dtstart_to_first_occurrence("2024-03-09T07:30:00Z", std::nullopt, false, "America/New_York",
                                                 "FREQ=WEEKLY;BYDAY=SU", "test"));
  // A value with only day precision is still written with a full midnight time.
  EXPECT_EQ(recurrence::format_ical_utc(std::chrono::sys_days{std::chrono::year{2024} / 3 / 5}), "2024-03-05T00:00:00Z");
}

}  // namespace
}  // namespace brimlet::calendar
