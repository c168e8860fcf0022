// A calendar whose dense series would have more occurrences than one expansion holds, beside ordinary events, on
// the fake's DAV side (which, unlike Radicale, does not walk a COUNT rule to its end when a resource is stored): the
// day view years after the series began lists the ordinary events and each dense series' occurrences of that day,
// computed from the day, and marks the series whose occurrences there are more than one listing holds. The program
// keeps greeting promptly all along.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "fake_dav_program.h"
#include "socket_call.h"
#include "support/greeting_sampler.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

std::string resource(const std::string& uid, const std::string& lines) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//Client//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTAMP:20250101T000000Z\r\n" + lines + "SUMMARY:" + uid + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

class DenseSeriesDay : public FakeDavProgram {};

TEST_F(DenseSeriesDay, TheDayListsOrdinaryEventsAndEachDenseSeriesOfThatDayMarkedWhenCut) {
  sign_in();
  if (HasFatalFailure()) return;
  const Json resources = Json::array({
      {{"name", "secondly.ics"},
       {"data", resource("secondly", "DTSTART:20250301T000000Z\r\nDURATION:PT30M\r\nRRULE:FREQ=SECONDLY\r\n")}},
      {{"name", "minutely.ics"},
       {"data", resource("minutely",
                         "DTSTART;TZID=Europe/Berlin:20250301T000000\r\nDURATION:PT1M\r\n"
                         "RRULE:FREQ=MINUTELY;COUNT=2000000000\r\n")}},
      {{"name", "lunch.ics"},
       {"data", resource("lunch", "DTSTART:20300601T110000Z\r\nDTEND:20300601T120000Z\r\n")}},
      {{"name", "weekly.ics"},
       {"data", resource("weekly", "DTSTART;TZID=America/New_York:20240103T090000\r\n"
                                   "DTEND;TZID=America/New_York:20240103T093000\r\nRRULE:FREQ=WEEKLY;BYDAY=SA\r\n")}},
  });
  seed(resources);
  const std::string calendar = switch_on();
  ASSERT_FALSE(calendar.empty());
  ASSERT_TRUE(eventually([&] { return q("SELECT COUNT(*) FROM events WHERE calendar_id = '" + calendar + "'") == "4"; },
                         120s, 50ms));
  auto settled = sync();
  ASSERT_EQ(settled.code, 0) << settled.value.dump();

  GreetingSampler greetings(*sandbox);
  std::this_thread::sleep_for(300ms);
  const Json request = {{"account_id", account_id}, {"start", "2030-06-01T00:00:00.000Z"},
                        {"end", "2030-06-02T00:00:00.000Z"}};
  const auto began = std::chrono::steady_clock::now();
  // Timed to the answer's last byte: reading its 2 MB in this build is the test's own time.
  auto line = socket_call_line(*sandbox, "list_event_instances", {{"request", request}}, 60s);
  const auto took = std::chrono::steady_clock::now() - began;
  std::this_thread::sleep_for(300ms);
  greetings.stop();
  ASSERT_TRUE(line) << line.error();
  const Json answer = Json::parse(*line);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump().substr(0, 500);
  const Json day = answer["ok"];

  std::map<std::string, std::size_t> listed;
  std::map<std::string, std::set<bool>> marked;
  std::set<std::string> named;  // by a mark after the occurrences
  for (const auto& row : day) {
    const std::string uid = row["uid"];
    if (!row.contains("instance_id")) {
      EXPECT_TRUE(row["truncated"].get<bool>()) << row.dump();
      named.insert(uid);
      continue;
    }
    ++listed[uid];
    marked[uid].insert(row["truncated"].get<bool>());
    EXPECT_LT(row["begin_time"].get<std::string>(), "2030-06-02") << row.dump();
    EXPECT_GT(row["end_time"].get<std::string>(), "2030-06-01") << row.dump();
  }
  // The minutely series' 1,440 of the day start at Berlin's midnight two hours before the day's, the first one
  // running into the day: those from 23:59 UTC on, none of them cut.
  EXPECT_EQ(listed["minutely"], 1440u);
  EXPECT_EQ(marked["minutely"], std::set<bool>{false});
  // The secondly series has 86,400 occurrences that day (and 1,800 more running into it): the first ones are
  // listed, and marked.
  EXPECT_GT(listed["secondly"], 700u);
  EXPECT_LT(listed["secondly"], 86'400u);
  EXPECT_EQ(marked["secondly"], std::set<bool>{true});
  EXPECT_EQ(listed["lunch"], 1u);
  EXPECT_EQ(listed["weekly"], 1u);  // Saturday 1 June 2030, 13:00 UTC
  EXPECT_EQ(marked["lunch"], std::set<bool>{false});
  EXPECT_EQ(marked["weekly"], std::set<bool>{false});
  EXPECT_EQ(named, std::set<std::string>{"secondly"});

  const auto samples = greetings.samples();
  ASSERT_FALSE(samples.empty());
  std::printf("day view %lld ms; %zu greetings meanwhile, slowest %ld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
              samples.size(), *std::max_element(samples.begin(), samples.end()));
  EXPECT_EQ(greetings.unanswered(), 0);
  EXPECT_LT(*std::max_element(samples.begin(), samples.end()), 100) << samples.size() << " greetings";

  // The same day asked again is answered from what the first listing wrote, marks included.
  const auto again_began = std::chrono::steady_clock::now();
  auto again = socket_call_line(*sandbox, "list_event_instances", {{"request", request}}, 60s);
  const auto again_took = std::chrono::steady_clock::now() - again_began;
  ASSERT_TRUE(again) << again.error();
  const Json again_answer = Json::parse(*again);
  ASSERT_TRUE(again_answer.contains("ok")) << again_answer.dump().substr(0, 500);
  EXPECT_EQ(again_answer["ok"].size(), day.size());
  // The first listing's own work, the occurrences of the day found and written, costs a few times what answering
  // the written day costs (316 ms against 52 ms measured): both are measured in this run, so that a busy machine
  // slows them alike, where a fixed second failed beside the test suite on two cores.
  const auto ms = [](auto d) { return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
  std::printf("again %lld ms\n", ms(again_took));
  EXPECT_LT(took, 10 * again_took + 500ms) << ms(took) << " ms, answered again in " << ms(again_took) << " ms";
}


// 10,000 ordinary events over five years, 4 h 23 min apart, and a calendar switched on later that holds one series
// with an occurrence every second: a listing of a year, of two months and of a hundred years each answers far below
// the frame with every ordinary event of its range and the series' first occurrences, marked, and takes no more
// than a few times what the longest listing took before the series was there (a range's own figure is no measure:
// two months of ordinary rows take a few milliseconds, where any listing beside the series writes its share of
// occurrences first, which a sanitized build makes many times slower).
constexpr int kOrdinary = 10'000;
constexpr auto kOrdinaryStep = std::chrono::minutes(263);
constexpr auto kOrdinaryFirst = std::chrono::sys_days{std::chrono::year{2025} / 1 / 1};

std::string utc_text(std::chrono::sys_seconds at, const char* format) {
  const auto day = std::chrono::floor<std::chrono::days>(at);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{at - day};
  char out[32];
  std::snprintf(out, sizeof out, format, static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()));
  return out;
}

TEST_F(DenseSeriesDay, ListingsOfMonthsToACenturyAnswerEveryOrdinaryEventAndABoundedDenseSeries) {
  sign_in();
  if (HasFatalFailure()) return;
  Json ordinary = Json::array();
  for (int i = 0; i < kOrdinary; ++i) {
    const auto begin = kOrdinaryFirst + i * kOrdinaryStep;
    ordinary.push_back({{"name", "e" + std::to_string(i) + ".ics"},
                        {"data", resource("e" + std::to_string(i),
                                          "DTSTART:" + utc_text(begin, "%04d%02u%02uT%02d%02d00Z") + "\r\nDTEND:" +
                                              utc_text(begin + std::chrono::minutes(30), "%04d%02u%02uT%02d%02d00Z") +
                                              "\r\n")}});
  }
  const Json dense = Json::array(
      {{{"name", "secondly.ics"},
        {"data", resource("secondly", "DTSTART:20250301T000000Z\r\nDURATION:PT30M\r\nRRULE:FREQ=SECONDLY\r\n")}}});
  fake.control("POST", "/__fake/dav/seed",
               {{"calendars", Json::array({{{"name", "work"}, {"displayname", "work"}, {"resources", ordinary}},
                                           {{"name", "dense"}, {"displayname", "dense"}, {"resources", dense}}})}});
  const std::string work = switch_on("work");
  ASSERT_FALSE(work.empty());
  ASSERT_TRUE(eventually([&] { return q("SELECT COUNT(*) FROM events WHERE calendar_id = '" + work + "'") ==
                                      std::to_string(kOrdinary); }, 300s, 100ms));
  auto settled = sync();
  ASSERT_EQ(settled.code, 0) << settled.value.dump();

  struct Range {
    const char* name;
    std::string start, end;
    std::chrono::milliseconds baseline{0};
  };
  std::vector<Range> ranges = {{"a year", "2027-01-01T00:00:00.000Z", "2028-01-01T00:00:00.000Z"},
                               {"two months", "2027-05-01T00:00:00.000Z", "2027-07-01T00:00:00.000Z"},
                               {"a hundred years", "2026-01-01T00:00:00.000Z", "2126-01-01T00:00:00.000Z"}};
  // The ordinary events whose half hour meets the range, counted from the seed's own arithmetic.
  const auto ordinary_in = [](const Range& r) {
    std::size_t n = 0;
    for (int i = 0; i < kOrdinary; ++i) {
      const auto begin = kOrdinaryFirst + i * kOrdinaryStep;
      const std::string b = utc_text(begin, "%04d-%02u-%02uT%02d:%02d:00Z");
      const std::string e = utc_text(begin + std::chrono::minutes(30), "%04d-%02u-%02uT%02d:%02d:00Z");
      if (b < r.end.substr(0, 19) + "Z" && e > r.start.substr(0, 19) + "Z") ++n;
    }
    return n;
  };
  struct Listed {
    std::size_t bytes = 0, ordinary = 0, dense = 0, dense_marked = 0, ordinary_marked = 0;
    std::chrono::milliseconds took{0};
  };
  const auto list = [&](const Range& r) -> std::optional<Listed> {
    const Json request = {{"account_id", account_id}, {"start", r.start}, {"end", r.end}};
    const auto began = std::chrono::steady_clock::now();
    auto line = socket_call_line(*sandbox, "list_event_instances", {{"request", request}}, 120s);
    Listed out;
    out.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    EXPECT_TRUE(line) << r.name << ": " << line.error();
    if (!line) return std::nullopt;
    const Json answer = Json::parse(*line);
    EXPECT_TRUE(answer.contains("ok")) << r.name << ": " << answer.dump().substr(0, 500);
    if (!answer.contains("ok")) return std::nullopt;
    out.bytes = line->size();
    for (const auto& row : answer["ok"]) {
      if (!row.contains("instance_id")) {
        // A mark after the occurrences names the series not listed whole, the dense one alone.
        EXPECT_EQ(row["uid"], "secondly") << r.name << ": " << row.dump();
        continue;
      }
      const bool marked = row["truncated"].get<bool>();
      if (row["uid"] == "secondly") {
        ++out.dense;
        out.dense_marked += marked ? 1 : 0;
      } else {
        ++out.ordinary;
        out.ordinary_marked += marked ? 1 : 0;
      }
    }
    return out;
  };
  std::chrono::milliseconds slowest{0};
  for (auto& r : ranges) {
    const auto before = list(r);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->ordinary, ordinary_in(r)) << r.name;
    r.baseline = before->took;
    slowest = std::max(slowest, before->took);
  }

  const std::string dense_calendar = switch_on("dense");
  ASSERT_FALSE(dense_calendar.empty());
  ASSERT_TRUE(eventually([&] { return q("SELECT COUNT(*) FROM events WHERE calendar_id = '" + dense_calendar + "'") ==
                                      "1"; }, 120s, 50ms));
  settled = sync();
  ASSERT_EQ(settled.code, 0) << settled.value.dump();
  for (const auto& r : ranges) {
    SCOPED_TRACE(r.name);
    const auto after = list(r);
    ASSERT_TRUE(after);
    std::printf("%s: %zu bytes, %zu ordinary and %zu of the dense series, %lld ms (before the series %lld ms)\n",
                r.name, after->bytes, after->ordinary, after->dense, static_cast<long long>(after->took.count()),
                static_cast<long long>(r.baseline.count()));
    EXPECT_LT(after->bytes, std::size_t{8} << 20);
    EXPECT_EQ(after->ordinary, ordinary_in(r));
    EXPECT_EQ(after->ordinary_marked, 0u);
    EXPECT_GT(after->dense, 700u);
    EXPECT_LE(after->dense, 2000u);
    EXPECT_EQ(after->dense_marked, after->dense);
    EXPECT_LT(after->took, slowest * 4 + 200ms);
  }
}

}  // namespace
}  // namespace brimlet::testing
