// The recurrence expander against the cases of tests/fixtures/calendar/recurrence.txt, one case a line.
#include "calendar/recurrence/expander.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "calendar/recur_text/parse.h"
#include "calendar/storage/mappers.h"

namespace brimlet::calendar::recurrence {
namespace {

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto end = line.find(" | ", start);
    out.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 3;
  }
  return out;
}

std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out.push_back('\n');
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

TEST(ExpanderTest, FixtureTable) {
  std::ifstream file(std::string(BRIMLET_CALENDAR_FIXTURES) + "/recurrence.txt");
  ASSERT_TRUE(file) << "fixture missing";
  std::string line;
  int cases = 0;
  while (std::getline(file, line)) {
    if (line.empty() || line.front() == '#') continue;
    const auto f = fields(line);
    ASSERT_GE(f.size(), 7u) << line;
    SCOPED_TRACE(f[0]);
    ++cases;
    tz::set_local_zone(tz::find(f[1]));
    auto set = parse_set(unescape(f[2]));
    ASSERT_TRUE(set) << set.error();
    const auto from = recur_text::parse::parse_range_datetime_to_utc(f[3]);
    const auto to = recur_text::parse::parse_range_datetime_to_utc(f[4]);
    ASSERT_TRUE(from && to);
    const auto got = between(*set, *from, *to, std::stoul(f[5]));
    std::string listed;
    for (const auto& o : got.items) listed += (listed.empty() ? "" : ",") + storage::format_utc_z(o.instant);
    EXPECT_EQ(listed.empty() ? "-" : listed, f[6]);
    EXPECT_EQ(got.truncated, f.size() > 7 && f[7] == "truncated");
  }
  tz::set_local_zone(std::nullopt);
  EXPECT_GE(cases, 16);
}

// Every occurrence's time goes through this text: the digits at the edges of each field and of the years it writes
// by hand, and the years outside them.
TEST(ExpanderTest, UtcTextOfInstants) {
  using namespace std::chrono;
  const std::pair<sys_seconds, std::string> cases[] = {
      {sys_days{1970y / 1 / 1}, "1970-01-01T00:00:00Z"},
      {sys_days{2024y / 2 / 29} + hours{23} + minutes{59} + seconds{59}, "2024-02-29T23:59:59Z"},
      {sys_days{1969y / 12 / 31} + hours{9} + minutes{5} + seconds{7}, "1969-12-31T09:05:07Z"},
      {sys_days{year{0} / 1 / 1}, "0000-01-01T00:00:00Z"},
      {sys_days{9999y / 12 / 31} + hours{23} + minutes{59} + seconds{59}, "9999-12-31T23:59:59Z"},
      {sys_days{year{10000} / 1 / 1} + hours{1}, "10000-01-01T01:00:00Z"},
      {sys_days{year{-1} / 3 / 4}, "-001-03-04T00:00:00Z"},
  };
  for (const auto& [instant, text] : cases) EXPECT_EQ(storage::format_utc_z(instant), text);
}

TEST(ExpanderTest, RefusesWhatItCannotRead) {
  for (const char* text : {"RRULE:FREQ=DAILY", "DTSTART:2024-03-05\nRRULE:FREQ=DAILY", "DTSTART:20240305T090000Z\nRRULE:FREQ=SOMETIMES",
                           "DTSTART;TZID=Mars/Olympus:20240305T090000", "DTSTART:20240305T090000Z\nEXDATE:tomorrow"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_set(text));
  }
}

}  // namespace
}  // namespace brimlet::calendar::recurrence
