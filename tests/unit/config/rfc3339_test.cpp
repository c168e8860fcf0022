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

// Past both ends of a nanosecond count (1677-09-21 and 2262-04-11): each text names its own instant (Unix seconds
// worked out apart from this library), comes back as written, and orders by that instant.
TEST(Rfc3339, EveryYearATextCanNameIsItsOwnInstant) {
  struct Case {
    const char* text;
    long long unix_seconds;
    const char* utc;
  };
  const Case cases[] = {
      {"0001-01-01T00:00:00Z", -62135596800LL, "0001-01-01T00:00:00.000000Z"},
      {"1677-01-01T12:00:00+09:00", -9246085200LL, "1677-01-01T03:00:00.000000Z"},
      {"2262-12-31T23:59:59.123456789Z", 9246182399LL, "2262-12-31T23:59:59.123456Z"},
      {"2300-01-01T00:00:00Z", 10413792000LL, "2300-01-01T00:00:00.000000Z"},
      {"9999-12-31T23:59:59Z", 253402300799LL, "9999-12-31T23:59:59.000000Z"},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(parsed->time_since_epoch()).count(), c.unix_seconds) << c.text;
    EXPECT_EQ(format_utc(*parsed), c.utc);
  }
  for (std::size_t i = 0; i + 1 < std::size(cases); ++i)
    EXPECT_LT(compare(cases[i].text, cases[i + 1].text), 0) << cases[i].text << " before " << cases[i + 1].text;
}

// What a caller hands in must name a moment of the years 1 to 9999 once its offset is applied: the last
// microsecond of 9999 is inside, a moment past either end is not, whatever the text's own year says.
TEST(Rfc3339, BoundedInstantsStayWithinTheYearsAfterTheirOffset) {
  using namespace std::chrono;
  const struct {
    const char* text;
    bool taken;
  } cases[] = {
      {"0001-01-01T00:00:00Z", true},
      {"0001-01-01T09:00:00+09:00", true},
      {"9999-12-31T23:59:59.999999Z", true},
      {"9999-12-31T14:59:59-09:00", true},
      {"0001-01-01T00:00:00+00:01", false},
      {"0000-12-31T23:59:00-00:01", true},
      {"0000-12-31T23:59:59Z", false},
      {"9999-12-31T23:30:00-01:00", false},
      {"9999-12-31T23:59:60Z", false},
      {"2025-02-29T00:00:00Z", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto bounded = parse_bounded(c.text);
    EXPECT_EQ(bounded.has_value(), c.taken);
    if (bounded) {
      EXPECT_EQ(*bounded, *parse(c.text));
    }
  }
  EXPECT_EQ(kEarliest, Instant{sys_days{year{1} / January / 1}});
  EXPECT_EQ(format_utc(kLatest), "9999-12-31T23:59:59.999999Z");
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
