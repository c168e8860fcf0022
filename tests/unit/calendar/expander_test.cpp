// The recurrence expander against the cases of tests/fixtures/calendar/recurrence.txt, one case a line.
#include "calendar/recurrence/expander.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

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

// A window far from the start is answered as the whole series read from its start would answer it: for every kind
// of step, with intervals that do not divide a day, with BY parts, with and without COUNT, over many window starts.
TEST(ExpanderTest, AWindowFarFromTheStartKeepsTheSeriesGrid) {
  using namespace std::chrono;
  const char* const rules[] = {
      "FREQ=SECONDLY;INTERVAL=7",          "FREQ=SECONDLY;INTERVAL=45",
      "FREQ=MINUTELY;INTERVAL=7",          "FREQ=MINUTELY;INTERVAL=45",
      "FREQ=MINUTELY;INTERVAL=13;BYHOUR=9,10,11", "FREQ=MINUTELY;COUNT=200000",
      "FREQ=HOURLY;INTERVAL=3",            "FREQ=HOURLY;INTERVAL=5",
      "FREQ=HOURLY;INTERVAL=8",            "FREQ=HOURLY;INTERVAL=12",
      "FREQ=HOURLY;INTERVAL=5;BYMINUTE=0,30", "FREQ=HOURLY;INTERVAL=7;BYDAY=MO,TU",
      "FREQ=HOURLY;INTERVAL=11;COUNT=3000", "FREQ=DAILY;INTERVAL=3",
      "FREQ=DAILY;INTERVAL=4;BYHOUR=9,17", "FREQ=DAILY;INTERVAL=5;COUNT=400",
      "FREQ=WEEKLY;INTERVAL=3;BYDAY=MO,TH;WKST=SU", "FREQ=WEEKLY;INTERVAL=2;COUNT=300",
      "FREQ=WEEKLY;INTERVAL=2;BYDAY=TU,FR", "FREQ=WEEKLY;INTERVAL=3;BYDAY=SU,WE;WKST=SU",
      "FREQ=MONTHLY;INTERVAL=5;BYMONTHDAY=31", "FREQ=MONTHLY;INTERVAL=2;BYDAY=-1FR",
      "FREQ=YEARLY;INTERVAL=3;BYMONTH=2;BYMONTHDAY=29"};
  const auto start = sys_days{2024y / 1 / 1} + 9h + 17min + 23s;
  for (const char* rule : rules) {
    SCOPED_TRACE(rule);
    for (const char* zone : {"UTC", "America/New_York"}) {
      SCOPED_TRACE(zone);
      const std::string frame = std::string(zone) == "UTC" ? "DTSTART:20240101T091723Z" : "DTSTART;TZID=America/New_York:20240101T091723";
      auto set = parse_set(frame + "\nRRULE:" + rule);
      ASSERT_TRUE(set) << set.error();
      const bool dense = std::string_view(rule).find("SECONDLY") != std::string_view::npos;
      const bool sparse = std::string_view(rule).find("MONTHLY") != std::string_view::npos ||
                          std::string_view(rule).find("YEARLY") != std::string_view::npos;
      // Window starts spread over a span reachable from the start, at odd offsets so that they fall between steps.
      const seconds spread = dense ? seconds{hours{2}} : sparse ? seconds{days{9000}} : seconds{days{400}};
      const seconds width = dense ? seconds{minutes{3}} : sparse ? seconds{days{800}} : seconds{days{2}};
      const auto whole = between(*set, start, start + spread + width + days{2}, 10'000'000);
      ASSERT_FALSE(whole.truncated);
      for (int k = 1; k <= 40; ++k) {
        const auto from = start + days{1} + spread * k / 40 + seconds{k * 611};
        const auto to = from + width;
        std::vector<std::string> expected, got;
        for (const auto& o : whole.items)
          if (o.instant >= from && o.instant <= to) expected.push_back(storage::format_utc_z(o.instant));
        for (const auto& o : between(*set, from, to, 1'000'000).items) got.push_back(storage::format_utc_z(o.instant));
        EXPECT_EQ(got, expected) << "window from " << storage::format_utc_z(from);
        if (got != expected) break;
      }
    }
  }
}

// A window that is surely more than the limit is told so without stepping, and only then: whenever the shortcut
// says so, stepping the rule is cut by the limit too. Dense rules with and without COUNT and UNTIL, excluded
// dates, BY parts (never told), rules that end before the window, in a zone with clock changes and in UTC.
TEST(ExpanderTest, ASurelyCutWindowIsToldWithoutSteppingAndOnlyThen) {
  using namespace std::chrono;
  struct Case {
    const char* rule;
    bool surely;
  } cases[] = {
      {"FREQ=SECONDLY", true},
      {"FREQ=MINUTELY", true},
      {"FREQ=MINUTELY;COUNT=2000000000", true},
      {"FREQ=MINUTELY;COUNT=20000", false},             // ends years before the window
      {"FREQ=MINUTELY;UNTIL=20300102T000000Z", false},  // a day in the window: fewer than the limit
      {"FREQ=MINUTELY;UNTIL=20300301T000000Z", true},
      {"FREQ=MINUTELY;BYHOUR=9", false},                // BY parts: only stepping tells
      {"FREQ=HOURLY", false},
      {"FREQ=DAILY", false},
  };
  const auto from = sys_days{2030y / 1 / 1};
  const auto to = sys_days{2030y / 7 / 1};
  constexpr std::size_t kLimit = 65535;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    for (const char* start : {"DTSTART:20250301T000000Z", "DTSTART;TZID=America/New_York:20250301T000000"}) {
      SCOPED_TRACE(start);
      auto set = parse_set(std::string(start) + "\nRRULE:" + c.rule);
      ASSERT_TRUE(set) << set.error();
      EXPECT_EQ(surely_more_than(*set, from, to, kLimit), c.surely);
      if (c.surely) {
        EXPECT_TRUE(between(*set, from, to, kLimit).truncated);
      }
    }
  }
  // Excluded dates count against it.
  auto set = parse_set("DTSTART:20300101T000000Z\nRRULE:FREQ=MINUTELY;COUNT=800\nEXDATE:20300101T000100Z");
  ASSERT_TRUE(set);
  EXPECT_FALSE(surely_more_than(*set, from, to, 730));
}

// The calling thread pinned to the processor it runs on, with a hundred threads spinning there beside it, until
// dropped: its work then takes many times its own CPU time in wall time.
class BusyProcessor {
 public:
  BusyProcessor() {
    ::pthread_getaffinity_np(::pthread_self(), sizeof saved_, &saved_);
    CPU_ZERO(&one_);
    CPU_SET(::sched_getcpu(), &one_);
    ::pthread_setaffinity_np(::pthread_self(), sizeof one_, &one_);
    for (int i = 0; i < 100; ++i) {
      spinners_.emplace_back([this] {
        ::pthread_setaffinity_np(::pthread_self(), sizeof one_, &one_);
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  ~BusyProcessor() {
    stop_ = true;
    for (auto& spinner : spinners_) spinner.join();
    ::pthread_setaffinity_np(::pthread_self(), sizeof saved_, &saved_);
  }
  BusyProcessor(const BusyProcessor&) = delete;
  BusyProcessor& operator=(const BusyProcessor&) = delete;

 private:
  cpu_set_t saved_{};
  cpu_set_t one_{};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> spinners_;
};

// A series of one occurrence a second, listed for a day years after its start, lists that day's first occurrences
// on a busy machine too: the walk to the day is bounded by the work it does, not by how long the machine takes to
// do it. Bounded by the clock, it gave up here and listed nothing.
TEST(ExpanderTest, ADenseSeriesListsItsFirstOccurrencesOfADayYearsLaterOnABusyMachine) {
  using namespace std::chrono;
  const BusyProcessor busy;
  for (const char* start : {"DTSTART:20250301T000000Z", "DTSTART;TZID=America/New_York:20250301T000000"}) {
    SCOPED_TRACE(start);
    auto set = parse_set(std::string(start) + "\nRRULE:FREQ=SECONDLY");
    ASSERT_TRUE(set) << set.error();
    const auto from = sys_days{2030y / 1 / 1};
    const auto began = steady_clock::now();
    const auto listed = between(*set, from, from + days{1}, 2000);
    ::testing::Test::RecordProperty("busy_ms",
                                    std::to_string(duration_cast<milliseconds>(steady_clock::now() - began).count()));
    EXPECT_TRUE(listed.truncated);
    ASSERT_EQ(listed.items.size(), 2000u);
    EXPECT_EQ(listed.items.front().instant, tz::Instant{from.time_since_epoch()});
    EXPECT_EQ(listed.items.back().instant, tz::Instant{from.time_since_epoch() + seconds{1999}});
  }
}

}  // namespace
}  // namespace brimlet::calendar::recurrence
