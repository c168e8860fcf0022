// A calendar whose dense series would have more occurrences than one expansion holds, beside ordinary events, on
// the fake's DAV side (which, unlike Radicale, does not walk a COUNT rule to its end when a resource is stored): the
// day view years after the series began lists the ordinary events and each dense series' occurrences of that day,
// computed from the day, and marks the series whose occurrences there are more than one listing holds. The program
// keeps greeting promptly all along.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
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
  EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

  std::map<std::string, std::size_t> listed;
  std::map<std::string, std::set<bool>> marked;
  for (const auto& row : day) {
    const std::string uid = row["uid"];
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

  const auto samples = greetings.samples();
  ASSERT_FALSE(samples.empty());
  std::printf("day view %lld ms; %zu greetings meanwhile, slowest %ld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
              samples.size(), *std::max_element(samples.begin(), samples.end()));
  EXPECT_EQ(greetings.unanswered(), 0);
  EXPECT_LT(*std::max_element(samples.begin(), samples.end()), 100) << samples.size() << " greetings";

  // The same day asked again is answered from what the first listing wrote, marks included.
  auto again = call(*sandbox, "list_event_instances", {{"request", request}});
  ASSERT_EQ(again.code, 0);
  EXPECT_EQ(again.value.size(), day.size());
}

}  // namespace
}  // namespace brimlet::testing
