/*
 * Checks the alarm blocks written for tasks, and two small text rules: the participation words and
 * the test for absolute http addresses. The alarm tests compare whole blocks, built by `block`
 * from a compact UTC time, so a change in line order or line endings fails them. One table also
 * holds the single-time reader and the block writer to the same verdict on each text.
 */
#include "caldav/ical/todo_valarm_blocks.h"

#include <gtest/gtest.h>

#include "caldav/client/urls.h"
#include "caldav/ical/partstat.h"

namespace brimlet::caldav::ical {
namespace {

std::string block(const char* instant) {
  return std::string("BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER;VALUE=DATE-TIME:") + instant +
         "\r\nDESCRIPTION:Task Reminder\r\nEND:VALARM\r\n";
}

TEST(TodoValarmBlocksTest, WritesOneAbsoluteTriggerPerReadableTime) {
  // Six texts give four blocks: "tomorrow" and the blank text are skipped without stopping the
  // rest. 18:00 at +09:00 becomes 09:00Z, a time without a zone is read as UTC, and equal instants
  // are not merged.
  const auto got = build_todo_valarm_blocks(
      {"2024-01-15T18:00:00+09:00", "20240115T090000", "tomorrow", "   ", " 2024-01-15T09:00:00.900Z ", "20240115T090000Z"});
  const std::vector<std::string> expected = {block("20240115T090000Z"), block("20240115T090000Z"),
                                             block("20240115T090000Z"), block("20240115T090000Z")};
  EXPECT_EQ(got, expected);
}

// Every alarm text the writer takes names an instant of the years 1 to 9999 in UTC once its offset is applied;
// the commands refuse every other one. Expected instants written out by hand, not computed by the reader's library.
TEST(TodoValarmBlocksTest, AnAlarmTimeIsAnInstantWithinTheYearsOrNothing) {
  struct Case {
    const char* text;
    const char* compact;  // the trigger written, or "" for none
  };
  // The range is judged after the offset is applied, so a text whose own year is 1 or 9999 can
  // still be refused. A date without a time, a second of 60 and an offset of 99 hours are refused
  // too.
  const Case cases[] = {
      {"2024-01-15T18:00:00+09:00", "20240115T090000Z"},
      {"2024-01-15T09:00:00", "20240115T090000Z"},
      {"20240115T090000", "20240115T090000Z"},
      {"20240115T090000Z", "20240115T090000Z"},
      {"0001-01-01T00:00:00Z", "00010101T000000Z"},
      {"9999-12-31T23:59:59Z", "99991231T235959Z"},
      {"0001-01-01T08:59:59+09:00", ""},  // the last second of year 0 in UTC
      {"9999-12-31T23:30:00-01:00", ""},  // 10000-01-01T00:30:00Z
      {"2025-13-01T00:00:00Z", ""},
      {"2025-02-30T00:00:00Z", ""},
      {"", ""},
      {"1e308", ""},
      {"9223372036854775807", ""},
      {"2025-01-01T00:00:00+99:00", ""},
      {"0000-01-01T00:00:00Z", ""},
      {"00000101T000000Z", ""},
      {"-0001-01-01T00:00:00Z", ""},
      {"-0001-01-01T00:00:00", ""},
      {"10000-01-01T00:00:00Z", ""},
      {"99991231T235960Z", ""},
      {"2025-01-15", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto instant = todo_alarm_instant(c.text);
    EXPECT_EQ(instant.has_value(), *c.compact != '\0');
    // One text per call, so a refused text must give an empty list and not an empty block.
    const auto blocks = build_todo_valarm_blocks({c.text});
    if (*c.compact) {
      EXPECT_EQ(blocks, std::vector<std::string>{block(c.compact)});
    } else {
      EXPECT_TRUE(blocks.empty());
    }
  }
}

TEST(PartstatTest, AcceptsTheThreeWordsExactly) {
  EXPECT_EQ(partstat_from_word("ACCEPTED").value(), PartstatValue::ACCEPTED);
  EXPECT_EQ(partstat_from_word("TENTATIVE").value(), PartstatValue::TENTATIVE);
  EXPECT_EQ(partstat_word(PartstatValue::DECLINED), "DECLINED");
  // Neither case nor surrounding blanks are forgiven, and NEEDS-ACTION is refused although it is a
  // standard iCalendar status.
  for (const char* refused : {"accepted", "NEEDS-ACTION", "", " DECLINED"}) {
    const auto got = partstat_from_word(refused);
    ASSERT_FALSE(got.has_value()) << refused;
    EXPECT_NE(got.error().find("`ACCEPTED`, `DECLINED`, `TENTATIVE`"), std::string::npos);
  }
}

TEST(AbsoluteHttpTest, OnlyLowerCaseSchemes) {
  EXPECT_TRUE(client::is_absolute_http("http://a"));
  EXPECT_TRUE(client::is_absolute_http("https://host/x.pdf"));
  EXPECT_FALSE(client::is_absolute_http("HTTPS://host"));
  EXPECT_FALSE(client::is_absolute_http("/dav/x.pdf"));
  EXPECT_FALSE(client::is_absolute_http("http:/"));
  EXPECT_FALSE(client::is_absolute_http("a.pdf"));
}

}  // namespace
}  // namespace brimlet::caldav::ical
