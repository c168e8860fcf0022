/*
 * Runs convert_to_utc over a table of texts and zones: a full date-time with a readable zone comes
 * back as its UTC instant, while date-only text, a time without seconds, a text already in UTC, or
 * a missing or unknown zone comes back unchanged.
 */
#include "calendar/recur_text/parse.h"

#include <gtest/gtest.h>

namespace brimlet::calendar::recur_text::parse {
namespace {

TEST(ConvertToUtcTest, Table) {
  struct Case {
    const char* text;
    std::optional<std::string> zone;
    const char* expected;
  };
  // Berlin is one hour ahead of UTC on 25 March and two on 1 April, so the same 09:00 gives
  // 08:00Z, then 07:00Z.
  const Case cases[] = {
      {"2024-03-25T09:00:00", "Europe/Berlin", "2024-03-25T08:00:00Z"},
      {"2024-04-01T09:00:00", "Europe/Berlin", "2024-04-01T07:00:00Z"},
      // A skipped hour is read an hour later: 03:30 EDT.
      {"2024-03-10T02:30:00", "America/New_York", "2024-03-10T07:30:00Z"},
      // A repeated hour gives the earlier instant.
      {"2024-11-03T01:30:00", "America/New_York", "2024-11-03T05:30:00Z"},
      {"2024-01-15T09:00:00", "\"Asia/Seoul\"", "2024-01-15T00:00:00Z"},
      {"2024-01-15T09:00:00Z", "Asia/Seoul", "2024-01-15T09:00:00Z"},
      {"2024-01-15", "Asia/Seoul", "2024-01-15"},
      {"2024-01-15T09:00:00", std::nullopt, "2024-01-15T09:00:00"},
      {"2024-01-15T09:00:00", "Nowhere/Atlantis", "2024-01-15T09:00:00"},
      {"2024-01-15T09:00:00", "tzid", "2024-01-15T09:00:00"},
      {"2024-01-15T09:00", "Asia/Seoul", "2024-01-15T09:00"},
      {"2024-01-15T09:00:00", "gmt", "2024-01-15T09:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(convert_to_utc(c.text, c.zone), c.expected);
  }
}

}  // namespace
}  // namespace brimlet::calendar::recur_text::parse
