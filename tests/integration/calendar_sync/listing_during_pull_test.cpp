// A one-day listing while the program's first pull of a large calendar runs: it answers from the rows stored so far
// in about what the same listing takes with nothing running. It waited behind the pull for tens of seconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "fake_dav_program.h"
#include "socket_call.h"
#include "support/imported_calendar.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Large enough that the pull and its expansion last many times a listing's bound (some seconds in this build, the
// expansion alone over a second), small enough for a CI run; a first sync of tens of thousands is the benchmark's.
constexpr int kBigCalendar = 20000;
// imported_vevent puts event i on day 1 + i % 28 of January 2027.
constexpr int kDay = 5;
constexpr int kBigOnTheDay = kBigCalendar / 28 + (kBigCalendar % 28 >= kDay ? 1 : 0);

struct Listed {
  Json rows;  // the answer's rows, or null when it failed
  std::string error;
  std::chrono::milliseconds took;
};

// The day is a UTC one and every event a UTC time: the program's zone changes the window it expands, not the day.
class ListingDuringPull : public FakeDavProgram, public ::testing::WithParamInterface<const char*> {
 protected:
  std::optional<std::string> local_zone() const override { return GetParam(); }
  Listed list_day() const {
    const Json request = {{"account_id", account_id}, {"start", "2027-01-05T00:00:00.000Z"},
                          {"end", "2027-01-06T00:00:00.000Z"}};
    const auto began = Clock::now();
    auto line = socket_call_line(*sandbox, "list_event_instances", {{"request", request}}, 300s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
    if (!line) return {nullptr, line.error(), took};
    Json answer = Json::parse(*line, nullptr, false);
    if (!answer.contains("ok")) return {nullptr, answer.dump().substr(0, 300), took};
    return {std::move(answer["ok"]), "", took};
  }
  static int big_rows_in(const Json& rows) {
    int n = 0;
    for (const auto& row : rows)
      if (row.contains("instance_id") && row.value("uid", "").starts_with("big")) ++n;
    return n;
  }
  static bool lists_meeting(const Json& rows) {
    return std::any_of(rows.begin(), rows.end(), [](const Json& r) { return r.value("uid", "") == "meeting"; });
  }
  int rows_of(const std::string& calendar_id) const {
    return std::stoi(q("SELECT COUNT(*) FROM events WHERE calendar_id = '" + calendar_id + "'"));
  }
  int occurrences_of(const std::string& calendar_id) const {
    return std::stoi(q("SELECT COUNT(*) FROM instances i JOIN events e ON e.id = i.event_id WHERE e.calendar_id = '" +
                       calendar_id + "'"));
  }
  std::chrono::milliseconds median_of_listings(int n) const {
    std::vector<std::chrono::milliseconds> took;
    for (int i = 0; i < n; ++i) {
      auto listed = list_day();
      EXPECT_TRUE(listed.error.empty()) << listed.error;
      took.push_back(listed.took);
    }
    std::sort(took.begin(), took.end());
    return took[took.size() / 2];
  }
};

TEST_P(ListingDuringPull, ADayIsListedFromTheRowsStoredWhileTheFirstPullRuns) {
  sign_in();
  std::string together;
  for (int i = 0; i < kBigCalendar; ++i) together += imported_vevent("big" + std::to_string(i), i);
  fake.control("POST", "/__fake/dav/seed",
               {{"calendars",
                 {{{"name", "mine"}, {"displayname", "Mine"},
                   {"resources", Json::array({{{"name", "meeting.ics"},
                                               {"data", one_event("meeting", "Meeting")}}})}},
                  {{"name", "big"}, {"displayname", "Big"},
                   {"resources", Json::array({{{"name", "all.ics"}, {"data", imported_calendar(together)}}})}}}}});
  const std::string mine = switch_on("mine");
  ASSERT_TRUE(eventually([&] { return rows_of(mine) == 1; }, 60s)) << "the small calendar's event never arrived";
  auto settled = sync();
  ASSERT_EQ(settled.code, 0) << settled.value.dump();
  auto first = list_day();
  ASSERT_TRUE(first.error.empty()) << first.error;
  ASSERT_TRUE(lists_meeting(first.rows)) << first.rows.dump();
  const auto before = median_of_listings(5);

  auto calendars = call(*sandbox, "list_calendars", {{"accountId", account_id}});
  std::string big;
  for (const auto& c : calendars.value)
    if (c.is_object() && c.value("url", "").find("/big/") != std::string::npos) big = c.value("id", "");
  ASSERT_FALSE(big.empty()) << calendars.value.dump();
  auto on = call(*sandbox, "set_calendar_sync", {{"calendarId", big}, {"sync", true}});
  ASSERT_EQ(on.code, 0) << on.value.dump();
  ASSERT_TRUE(eventually([&] { return rows_of(big) > 0; }, 300s, 5ms)) << "the big calendar's pull never wrote";

  // A listing counts when the pull's rows or their occurrences were being written around it.
  std::vector<std::chrono::milliseconds> during;
  std::string all;
  const auto writing_seen = Clock::now();
  const auto give_up = writing_seen + 600s;
  for (int was = rows_of(big) + occurrences_of(big); was < 2 * kBigCalendar && Clock::now() < give_up;) {
    auto listed = list_day();
    ASSERT_TRUE(listed.error.empty()) << listed.error;
    EXPECT_TRUE(lists_meeting(listed.rows)) << "a listing during the pull lost the stored event";
    EXPECT_LE(big_rows_in(listed.rows), kBigOnTheDay);
    const int now = rows_of(big) + occurrences_of(big);
    if (now > was || now < 2 * kBigCalendar) {
      during.push_back(listed.took);
      all += std::to_string(listed.took.count()) + " ";
    }
    was = now;
  }
  ASSERT_EQ(occurrences_of(big), kBigCalendar) << "the pull and its expansion did not finish";
  const auto writing_took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - writing_seen);
  ASSERT_GE(during.size(), 3u) << "the pull wrote too fast to list during it";

  // The same listing with nothing running, over every row the pull wrote: it lists each of the day's events.
  auto after = list_day();
  ASSERT_TRUE(after.error.empty()) << after.error;
  EXPECT_EQ(big_rows_in(after.rows), kBigOnTheDay);
  EXPECT_TRUE(lists_meeting(after.rows));
  const auto alone = median_of_listings(5);
  const auto slowest = *std::max_element(during.begin(), during.end());
  std::printf("one-day listing alone: %lld ms before the pull, %lld ms after it; during %lld ms of the pull of %d "
              "events (%zu listings): %sms\n",
              static_cast<long long>(before.count()), static_cast<long long>(alone.count()),
              static_cast<long long>(writing_took.count()), kBigCalendar, during.size(), all.c_str());
  // Twice the listing alone, and a short hold of the lock the expansion takes (a listing waits that long for one of
  // another listing's) on a machine shared with other builds: a listing that waits for the pass's expansion of
  // every event pulled takes seconds.
  const auto bound = 2 * alone + 250ms;
  EXPECT_LT(slowest, bound) << "a one-day listing took " << slowest.count() << " ms during the pull against "
                            << alone.count() << " ms alone; during it: " << all << "ms";
}

INSTANTIATE_TEST_SUITE_P(Zones, ListingDuringPull, ::testing::Values("UTC", "Asia/Seoul", "America/Los_Angeles"));

}  // namespace
}  // namespace brimlet::testing
