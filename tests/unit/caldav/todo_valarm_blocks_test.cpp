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
  const auto got = build_todo_valarm_blocks(
      {"2024-01-15T18:00:00+09:00", "20240115T090000", "tomorrow", "   ", " 2024-01-15T09:00:00.900Z ", "20240115T090000Z"});
  const std::vector<std::string> expected = {block("20240115T090000Z"), block("20240115T090000Z"),
                                             block("20240115T090000Z"), block("20240115T090000Z")};
  EXPECT_EQ(got, expected);
}

TEST(PartstatTest, AcceptsTheThreeWordsExactly) {
  EXPECT_EQ(partstat_from_word("ACCEPTED").value(), PartstatValue::ACCEPTED);
  EXPECT_EQ(partstat_from_word("TENTATIVE").value(), PartstatValue::TENTATIVE);
  EXPECT_EQ(partstat_word(PartstatValue::DECLINED), "DECLINED");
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
