// The calendar view of the running program against occurrences computed elsewhere: a table of series (every
// frequency, intervals, BY parts, counts and ends, excluded and added dates, overrides in and around daylight-saving
// changes, floating, UTC, IANA, Windows and VTIMEZONE-only zones, all-day and single events) is stored on a
// Radicale of the test's own, pulled by the program, expanded and listed over its socket for days and spans years
// after the series began, in four zones; listing_oracle.py (recurring-ical-events and dateutil) says what each
// window must hold. A dense series lists a day whole years after its start, and one that cannot be listed whole
// lists its first occurrences and says so, quickly, while the program keeps answering.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/ipc_client.h"
#include "program_fixture.h"
#include "socket_call.h"

namespace brimlet {
namespace {

const std::string kOracle = std::string(BRIMLET_SOURCE_DIR) + "/tests/integration/calendar_sync/listing_oracle.py";

struct Ran {
  int status;
  std::string output;
};

// The oracle's answer (standard output) and exit status. Debian's interpreter, which has the two libraries.
Ran oracle(const std::string& arguments) {
  const std::string command = "/usr/bin/python3 '" + kOracle + "' " + arguments;
  Ran ran{-1, {}};
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return ran;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) ran.output.append(buffer, n);
  const int status = ::pclose(pipe);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

class ListingOracle : public CaldavProgramCrash, public ::testing::WithParamInterface<int> {};

const char* const kZones[] = {"UTC", "Asia/Seoul", "America/Los_Angeles", "Europe/Berlin"};

TEST_P(ListingOracle, EachWindowHoldsWhatTheOracleComputes) {
  const std::string zone = kZones[GetParam()];
  auto resources = oracle("resources");
  ASSERT_EQ(resources.status, 0) << resources.output;
  std::map<std::string, std::string> files = Json::parse(resources.output).get<std::map<std::string, std::string>>();
  ASSERT_GE(files.size(), 40u);
  program_env["TZ"] = zone;
  ASSERT_NO_FATAL_FAILURE(
      start_program_against_own_server(BRIMLET_CALDAV_CRASH_DAV_PORT + 20 + GetParam(), 0, true, files));
  ASSERT_EQ(q("SELECT COUNT(DISTINCT uid) FROM events"), std::to_string(files.size()));

  auto windows = oracle("windows " + zone);
  ASSERT_EQ(windows.status, 0) << windows.output;
  Json listed = Json::object();
  std::size_t index = 0;
  for (const auto& window : Json::parse(windows.output)) {
    // A series the answer does not list whole is listed on from where its mark says its rows stop, as a view
    // would page it, until an answer lists the rest of it.
    std::map<std::string, std::string> pending{{"", window[0].get<std::string>()}};  // "": every event
    // An occurrence still running where a page starts is listed by the page before too.
    std::map<std::string, std::set<std::string>> seen;
    for (int pages = 0; !pending.empty() && pages < 50; ++pages) {
      const auto [wanted, from] = *pending.begin();
      pending.erase(pending.begin());
      const Json request{{"account_id", account}, {"start", from}, {"end", window[1]}};
      auto answer = testing::call(*sandbox, "list_event_instances", {{"request", request}});
      ASSERT_EQ(answer.code, 0) << window.dump() << " " << answer.value.dump().substr(0, 500);
      for (const auto& row : answer.value) {
        const std::string uid = row["uid"];
        if (!wanted.empty() && uid != wanted) continue;
        if (!row.contains("instance_id")) {
          ASSERT_GT(row["rows_end"].get<std::string>(), from.substr(0, 19)) << row.dump();
          pending[uid] = row["rows_end"];
          continue;
        }
        if (!seen[uid].insert(row["begin_time"].get<std::string>()).second) continue;
        auto& per_window = listed[uid];
        while (per_window.size() <= index) per_window.push_back(Json::array());
        per_window[index].push_back(row["begin_time"]);
      }
    }
    ASSERT_TRUE(pending.empty()) << window.dump();
    ++index;
  }
  // Named by the process too: another checkout's suite may run the same case beside this one.
  const auto file = std::filesystem::path(::testing::TempDir()) /
                    ("listed-" + std::to_string(GetParam()) + "-" + std::to_string(::getpid()) + ".json");
  std::ofstream(file) << listed.dump();
  auto compared = oracle("compare " + zone + " '" + file.string() + "'");
  EXPECT_EQ(compared.status, 0) << compared.output;
  std::filesystem::remove(file);
}

INSTANTIATE_TEST_SUITE_P(Zones, ListingOracle, ::testing::Range(0, 4));

using testing::socket_call;

constexpr const char* kSecondly =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//Client//EN\r\nBEGIN:VEVENT\r\nUID:secondly\r\n"
    "DTSTAMP:20250101T000000Z\r\nDTSTART:20250301T000000Z\r\nDURATION:PT1S\r\nRRULE:FREQ=SECONDLY\r\n"
    "SUMMARY:Every second\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
constexpr const char* kMinutely =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//Client//EN\r\nBEGIN:VEVENT\r\nUID:minutely\r\n"
    "DTSTAMP:20250101T000000Z\r\nDTSTART:20250301T000000Z\r\nDURATION:PT1M\r\nRRULE:FREQ=MINUTELY\r\n"
    "SUMMARY:Every minute\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

// A suite of its own: the fixture lives in an unnamed namespace of its header, so each file has its own class, and
// one suite may not mix them when the files share a test program.
class DenseSeries : public CaldavProgramCrash {};

TEST_F(DenseSeries, ADenseSeriesListsADayWholeOrItsFirstOccurrencesMarkedWhileTheProgramAnswers) {
  program_env["TZ"] = "UTC";
  const std::map<std::string, std::string> series{{"secondly.ics", kSecondly}, {"minutely.ics", kMinutely}};
  ASSERT_NO_FATAL_FAILURE(start_program_against_own_server(BRIMLET_CALDAV_CRASH_DAV_PORT + 24, 0, true, series));
  // The program answers a greeting promptly all along, sampled on a connection of its own: while the listings run,
  // and then for a while with nothing else asked of it, as the measure of this machine's load. A greeting that
  // waited behind a runtime worker held by the listing's work (a writer asleep behind its calendar transaction)
  // waits as long as that transaction, half a second to seconds in this build; load alone stalls single
  // greetings for a few hundred ms on a busy two-core machine, never most of them.
  std::atomic<bool> stop{false};
  std::atomic<bool> listing{true};
  std::vector<long> idle, during;  // ms of each answered greeting
  std::atomic<int> unanswered{0};
  std::mutex samples_mutex;
  std::thread sampler([&] {
    while (!stop) {
      const bool busy = listing.load();
      const auto began = std::chrono::steady_clock::now();
      auto greet = socket_call(*sandbox, "greet", {{"name", "x"}}, 5s);
      const long ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
      if (greet && greet->contains("ok")) {
        std::lock_guard lock(samples_mutex);
        (busy ? during : idle).push_back(ms);
      } else {
        ++unanswered;
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  struct Joined {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Joined() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } joined{stop, sampler};
  const auto list = [&](const char* start, const char* end, std::chrono::milliseconds limit) {
    return socket_call(*sandbox, "list_event_instances",
                       {{"request", {{"account_id", account}, {"start", start}, {"end", end}}}}, limit);
  };
  // A day years after the start: the secondly series lists its first occurrences of the day, marked; the minutely
  // one lists the day whole.
  auto day = list("2030-01-01T00:00:00.000Z", "2030-01-02T00:00:00.000Z", 300s);
  ASSERT_TRUE(day) << day.error();
  ASSERT_TRUE(day->contains("ok")) << day->dump().substr(0, 300);
  std::size_t day_minutes = 0, day_seconds = 0;
  for (const auto& row : (*day)["ok"]) {
    if (!row.contains("instance_id")) {
      EXPECT_EQ(row["uid"], "secondly") << row.dump();
      continue;
    }
    const bool secondly = row["uid"] == "secondly";
    EXPECT_EQ(row["truncated"].get<bool>(), secondly) << row.dump();
    day_seconds += secondly;
    day_minutes += row["uid"] == "minutely";
  }
  EXPECT_EQ(day_minutes, 1440u);
  EXPECT_GT(day_seconds, 700u);
  // A century: what the window around its middle holds, at once, every series marked.
  const auto began = std::chrono::steady_clock::now();
  auto century = list("2000-01-01T00:00:00.000Z", "2100-01-01T00:00:00.000Z", 30s);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(century) << century.error();
  ASSERT_TRUE(century->contains("ok")) << century->dump().substr(0, 300);
  std::set<std::string> century_marks;
  for (const auto& row : (*century)["ok"]) {
    EXPECT_TRUE(row["truncated"].get<bool>()) << row.dump();
    if (!row.contains("instance_id")) century_marks.insert(row["uid"].get<std::string>());
  }
  EXPECT_EQ(century_marks, (std::set<std::string>{"minutely", "secondly"}));
  EXPECT_LT(took, 5s);
  listing = false;
  std::this_thread::sleep_for(3s);
  stop = true;
  sampler.join();
  if (HasFatalFailure()) return;
  EXPECT_EQ(unanswered.load(), 0);
  ASSERT_FALSE(idle.empty());
  ASSERT_FALSE(during.empty());
  const long idle_slowest = *std::max_element(idle.begin(), idle.end());
  std::sort(during.begin(), during.end());
  const long median = during[during.size() / 2];
  const long slowest = during.back();
  std::printf("greetings: idle slowest %ld ms; while listing %zu, median %ld ms, slowest %ld ms\n", idle_slowest,
              during.size(), median, slowest);
  EXPECT_LT(median, 100);
  EXPECT_LT(slowest, std::max(500L, 4 * idle_slowest)) << "idle slowest " << idle_slowest << " ms";

  // Without it the day lists whole: the minutely series' 1,440 of that day, years after its start.
  const std::string secondly = q("SELECT id FROM events WHERE uid = 'secondly'");
  auto removed = testing::call(*sandbox, "delete_event_cmd", {{"accountId", account}, {"eventId", secondly}});
  ASSERT_EQ(removed.code, 0) << removed.value.dump();
  auto whole = list("2030-01-01T00:00:00.000Z", "2030-01-02T00:00:00.000Z", 300s);
  ASSERT_TRUE(whole) << whole.error();
  ASSERT_TRUE(whole->contains("ok")) << whole->dump().substr(0, 300);
  std::size_t minutes_listed = 0;
  for (const auto& row : (*whole)["ok"]) {
    ASSERT_TRUE(row.contains("instance_id")) << row.dump();
    EXPECT_EQ(row["begin_time"].get<std::string>().substr(0, 10), "2030-01-01");
    minutes_listed += row["uid"] == "minutely";
  }
  EXPECT_EQ(minutes_listed, 1440u);
}

}  // namespace
}  // namespace brimlet
