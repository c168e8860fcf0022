// Times in both UTC forms and with offsets name instants; comparisons go by the instant, not the text.
#include <gtest/gtest.h>

#include "config/rfc3339.h"

namespace brimlet::config::rfc3339 {
namespace {

TEST(Rfc3339, ParsesTheFormsStoredTextsUse) {
  auto z = parse("2024-03-01T12:00:00Z");
  ASSERT_TRUE(z);
  EXPECT_EQ(parse("2024-03-01T12:00:00+00:00"), z);
  EXPECT_EQ(parse("2024-03-01T21:00:00+09:00"), z);
  EXPECT_EQ(parse("2024-03-01T12:00:00.000Z"), z);
  EXPECT_EQ(parse("2024-03-01 12:00:00z"), z);
  EXPECT_EQ(format_utc(*z, true, 0), "2024-03-01T12:00:00Z");
  EXPECT_EQ(format_utc(*z, false, 3), "2024-03-01T12:00:00.000+00:00");
  for (const char* bad : {"", "2024-03-01", "2024-03-01T12:00:00", "2024-02-30T00:00:00Z", "2024-03-01T12:00:00+0900",
                          "2024-03-01T12:00:00Zjunk", "2024-03-01T25:00:00Z"}) {
    EXPECT_FALSE(parse(bad)) << bad;
  }
}

TEST(Rfc3339, ComparesInstantsNotTexts) {
  EXPECT_LT(compare("2024-01-01T10:00:00+02:00", "2024-01-01T09:00:00Z"), 0);
  EXPECT_EQ(compare("2024-01-01T09:00:00Z", "2024-01-01T09:00:00+00:00"), 0);
  EXPECT_GT(compare("2024-01-01T09:00:00.5Z", "2024-01-01T09:00:00Z"), 0);
  // Unparsable texts sort after every instant, among themselves by bytes.
  EXPECT_LT(compare("2024-01-01T09:00:00Z", "garbage"), 0);
  EXPECT_LT(compare("a", "b"), 0);
}

}  // namespace
}  // namespace brimlet::config::rfc3339
