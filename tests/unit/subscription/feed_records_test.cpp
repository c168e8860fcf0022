// The subscription record's readers and their errors, the answer's exact text, the time texts under several zones,
// the fallback name, the opening-line count, and the refresh timer on a manual clock (placement of the first tick,
// the fixed grid, replacement and clearing).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <string>
#include <vector>

#include "rt/runtime.h"
#include "subscription/event_replace.h"
#include "subscription/ics_cache.h"
#include "subscription/manager.h"
#include "subscription/models.h"
#include "subscription/timer.h"
#include "support/zone_for_scope.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::subscription {
namespace {

using models::RefreshInterval;

// The map form needs exactly one key, and its value must be null: {"every_hour": null} reads like
// "every_hour", while a value of 1, an empty map or two keys are errors.
TEST(FeedRecord, TheIntervalReadsAsANameOrASingleKeyMap) {
  struct Row {
    const char* json;
    std::optional<RefreshInterval> expected;
  };
  for (const Row& row : std::vector<Row>{{R"("every_day")", RefreshInterval::EveryDay},
                                         {R"({"every_hour": null})", RefreshInterval::EveryHour},
                                         {R"("no")", RefreshInterval::No},
                                         {R"({"every_day": 1})", std::nullopt},
                                         {R"({})", std::nullopt},
                                         {R"({"no": null, "every_day": null})", std::nullopt},
                                         {R"("daily")", std::nullopt},
                                         {R"(3)", std::nullopt}}) {
    auto got = models::read_refresh_interval(nlohmann::json::parse(row.json));
    if (row.expected) {
      ASSERT_TRUE(got.has_value()) << row.json;
      EXPECT_EQ(*got, *row.expected) << row.json;
    } else {
      EXPECT_FALSE(got.has_value()) << row.json;
    }
  }
  // The literal becomes a JSON string here without being parsed. The error has to list the names
  // that are accepted, and every_week stands for that list.
  EXPECT_NE(models::read_refresh_interval("daily").error().find("every_week"), std::string::npos);
}

TEST(FeedRecord, EntriesReadByNameOrAsAnArrayOfEightAndTheAnswerKeepsItsOrder) {
  // The keys are out of order, one is unknown and timezone is absent. None of this stops the
  // record from being read.
  auto full = models::read_subscription(nlohmann::json::parse(
      R"({"url":"https://f.test/a.ics","id":"i","display_name":"A","color":"#fff","refresh_interval":"every_week",)"
      R"("is_sync":false,"last_synced":"2026-01-05T09:30:00+00:00","extra":1})"));
  ASSERT_TRUE(full.has_value());
  // Output order is fixed and doesn't follow the input: id comes first although url did in the
  // source. The unknown key is gone, and the absent timezone is written as null.
  EXPECT_EQ(models::to_json(*full).dump(),
            R"({"id":"i","url":"https://f.test/a.ics","display_name":"A","color":"#fff","refresh_interval":)"
            R"("every_week","is_sync":false,"last_synced":"2026-01-05T09:30:00+00:00","timezone":null})");
  // Differs from the answer above in one field: last_synced is written as null although the record
  // holds a time.
  EXPECT_EQ(models::to_array_entry(*full).dump(),
            R"({"id":"i","url":"https://f.test/a.ics","display_name":"A","color":"#fff","refresh_interval":)"
            R"("every_week","is_sync":false,"last_synced":null,"timezone":null})");
  // Here the position gives the meaning, in the same order as the written keys, so the eighth
  // element is the timezone. The interval inside may still use its map form.
  auto tuple = models::read_subscription(
      nlohmann::json::parse(R"(["i","u","A","#fff",{"every_day":null},true,null,"Asia/Seoul"])"));
  ASSERT_TRUE(tuple.has_value());
  EXPECT_EQ(tuple->timezone, std::optional<std::string>("Asia/Seoul"));
  // In turn: is_sync missing, a number as id, an interval map whose value isn't null, an array of
  // seven, and a bare string. Unlike timezone, is_sync has no default.
  for (const char* bad : {R"({"id":"i","url":"u","display_name":"A","color":"c","refresh_interval":"no"})",
                          R"({"id":1,"url":"u","display_name":"A","color":"c","refresh_interval":"no","is_sync":true})",
                          R"({"id":"i","url":"u","display_name":"A","color":"c","refresh_interval":{"no":1},"is_sync":true})",
                          R"(["i","u","A","c","no",true,null])", R"("i")"}) {
    EXPECT_FALSE(models::read_subscription(nlohmann::json::parse(bad)).has_value()) << bad;
  }
  auto update = models::read_update_input(nlohmann::json::parse(R"({"id":"i","color":null,"is_sync":false})"));
  ASSERT_TRUE(update.has_value());
  // A null colour reads as not given. A false is_sync must stay apart from an absent one, hence
  // the comparison with an engaged optional.
  EXPECT_FALSE(update->color.has_value());
  EXPECT_EQ(update->is_sync, std::optional<bool>(false));
  EXPECT_FALSE(models::read_subscribe_input(nlohmann::json::parse(R"({"url":"u","display_name":"","color":"c"})"))
                   .has_value());
}

TEST(FeedTimes, MillisecondsReadAsUtcTextInEveryZone) {
  for (const char* zone : brimlet::testing::kZonesAroundUtc) {
    // Switches the local zone for one pass of the loop. The expected texts are the same in each
    // pass, so a conversion that went through local time would fail in some of them.
    brimlet::testing::ZoneForScope scope(zone);
    EXPECT_EQ(manager::rfc3339_from_millis(0), "1970-01-01T00:00:00+00:00") << zone;
    EXPECT_EQ(manager::rfc3339_from_millis(1'767'605'400'000), "2026-01-05T09:30:00+00:00") << zone;
    // The fraction appears only when it isn't zero, and then with three digits.
    EXPECT_EQ(manager::rfc3339_from_millis(1'767'605'400'250), "2026-01-05T09:30:00.250+00:00") << zone;
    // Rounds down, not towards zero: -1 ms is second -1 plus 999 ms.
    EXPECT_EQ(manager::rfc3339_from_millis(-1), "1969-12-31T23:59:59.999+00:00") << zone;
    // A value far beyond the calendar's range falls back to the epoch text instead of overflowing.
    EXPECT_EQ(manager::rfc3339_from_millis(INT64_MAX), "1970-01-01T00:00:00+00:00") << zone;
    // 18:30 at +09:00 less nine hours is 09:30 UTC, the same instant as above.
    EXPECT_EQ(manager::millis_from_rfc3339("2026-01-05T18:30:00+09:00"), std::optional<std::int64_t>(1'767'605'400'000));
    // ".25" is a decimal fraction, so it gives 250 ms and not 25.
    EXPECT_EQ(manager::millis_from_rfc3339("2026-01-05T09:30:00.25Z"), std::optional<std::int64_t>(1'767'605'400'250));
    EXPECT_EQ(manager::millis_from_rfc3339("yesterday"), std::nullopt);
    // A day that doesn't exist is refused, not rolled over into March.
    EXPECT_EQ(manager::millis_from_rfc3339("2026-02-30T00:00:00Z"), std::nullopt);
  }
}

TEST(FeedName, TheEnteredNameThenTheFeedsThenTheUrlsLastSegment) {
  struct Row {
    const char* url;
    std::optional<std::string> calname;
    const char* entered;
    const char* expected;
  };
  // An entered name is trimmed, and one equal to the URL counts as not entered. A blank feed name
  // is skipped too. In the last segment a trailing slash is ignored and %20 stays encoded; ".ics"
  // and ".ICS" are cut off but the mixed ".Ics" is not, and a segment of just ".ics" leaves an
  // empty name.
  for (const Row& row : std::vector<Row>{
           {"https://f.test/team.ics", "Feed", " Mine ", "Mine"},
           {"https://f.test/team.ics", "Feed", "https://f.test/team.ics", "Feed"},
           {"https://f.test/team.ics", "  ", "", "team"},
           {"https://f.test/a/b%20c/", std::nullopt, "", "b%20c"},
           {"https://f.test/TEAM.ICS", std::nullopt, "", "TEAM"},
           {"https://f.test/team.Ics", std::nullopt, "", "team.Ics"},
           {"https://f.test/.ics", std::nullopt, "", ""},
           {"https://f.test", std::nullopt, "", "f.test"},
           {"not a url", std::nullopt, "", "not a url"}}) {
    EXPECT_EQ(manager::pick_fallback_name(row.url, row.calname, row.entered), row.expected) << row.url;
  }
}

TEST(FeedLines, OpeningLinesAreCountedWithoutUnfolding) {
  // The marker folded across "BEG" and " IN:VEVENT" adds nothing, because each physical line is
  // judged by itself. VEVENTX isn't counted either: the name must match in full, though not in
  // case.
  EXPECT_EQ(event_replace::count_begin_lines(
                "BEGIN:VCALENDAR\r\nbegin:vevent\r\n  BEGIN:VEVENT  \r\nBEGIN:VEVENTX\r\nBEGIN :VEVENT\r\nBEG\r\n IN:VEVENT\r\n"
                "BEGIN: VEVENT\r\n",
                "VEVENT"),
            3u);
  EXPECT_EQ(event_replace::count_begin_lines("BEGIN:VCALENDAR\nEND:VCALENDAR", "vcalendar"), 1u);
  EXPECT_EQ(event_replace::count_begin_lines("", "VEVENT"), 0u);
}

TEST(FeedTimer, TheFirstTickIsPlacedFromTheLastFetch) {
  const std::int64_t now = 1'767'605'400'000;
  const std::uint64_t hour = 3'600'000, day = 86'400'000;
  EXPECT_EQ(timer::initial_delay_ms(now, std::nullopt, hour), 0u);
  // Fetched 20 minutes ago with an hourly interval: 60 - 20 leaves 40 minutes.
  EXPECT_EQ(timer::initial_delay_ms(now, now - 20 * 60'000, hour), 40u * 60'000);
  // Two days overdue gives 0. The cast keeps the subtraction signed, as day itself is unsigned.
  EXPECT_EQ(timer::initial_delay_ms(now, now - 3 * static_cast<std::int64_t>(day), day), 0u);
  // A last fetch one hour in the future would give a wait of two hours; the delay is held to one
  // interval.
  EXPECT_EQ(timer::initial_delay_ms(now, now + static_cast<std::int64_t>(hour), hour), hour);
}

// Timer tasks run on two real threads, while the manual clock alone decides when a tick is due.
// Real sleeps and polling only give those threads time to act. Members are destroyed in reverse
// order, so the runtime goes last.
class FeedTimerTask : public ::testing::Test {
 protected:
  static asio::awaitable<void> count_tick(std::atomic<int>* count) {
    ++*count;
    co_return;
  }
  // Each tick calls the action to get a new coroutine, since an awaitable can run only once. The
  // action keeps a pointer to the counter, which therefore has to outlive the timer.
  std::shared_ptr<const timer::TickAction> counting(std::atomic<int>& count) {
    return std::make_shared<const timer::TickAction>([counter = &count]() { return count_tick(counter); });
  }
  // Gives up silently after ten seconds; the EXPECT_EQ after each call is what reports a missing
  // tick.
  void wait_count(const std::atomic<int>& count, int expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (count.load() < expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  rt::Runtime runtime{2};
  rt::ManualClock clock;
  timer::SharedTimers timers = std::make_shared<timer::TimerMap>();
};

TEST_F(FeedTimerTask, TicksComeAfterTheDelayThenOnTheGridAndMissedOnesBurst) {
  using namespace std::chrono_literals;
  std::atomic<int> count{0};
  auto handle = timer::spawn_timer(runtime.executor(), clock, "a", 40 * 60'000, 60 * 60'000, counting(count));
  // The task arms its timer on another thread. Advancing before that has happened would race with
  // it, so each advance first waits for a pending timer.
  ASSERT_TRUE(clock.wait_for_timers(1));
  clock.advance(39min);
  // A tick that must not come can't be waited for, so a short real pause gives a wrong one the
  // chance to show.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(count.load(), 0);
  clock.advance(1min);
  wait_count(count, 1);
  EXPECT_EQ(count.load(), 1);
  ASSERT_TRUE(clock.wait_for_timers(1));
  clock.advance(60min);
  wait_count(count, 2);
  EXPECT_EQ(count.load(), 2);
  ASSERT_TRUE(clock.wait_for_timers(1));
  // The clock goes from minute 100 to 280. Ticks are due at 160, 220 and 280, and all three are
  // run, not merged into one: 2 + 3 = 5.
  clock.advance(180min);
  wait_count(count, 5);
  EXPECT_EQ(count.load(), 5);
  handle.abort();
}

TEST_F(FeedTimerTask, ASecondRegistrationReplacesTheFirstAndClearingStopsAll) {
  using namespace std::chrono_literals;
  std::atomic<int> first{0}, second{0}, other{0};
  auto run = [&](asio::awaitable<void> t) { rt::testing::run_on(runtime.executor(), std::move(t)); };
  run(timer::register_timer(timers, "a", timer::spawn_timer(runtime.executor(), clock, "a", 0, 3'600'000, counting(first))));
  // Lets the immediate first tick happen before the replacement, so that a later count of 1 shows
  // the old task has stopped.
  wait_count(first, 1);
  run(timer::register_timer(timers, "a", timer::spawn_timer(runtime.executor(), clock, "a", 0, 3'600'000, counting(second))));
  run(timer::register_timer(timers, "b", timer::spawn_timer(runtime.executor(), clock, "b", 0, 3'600'000, counting(other))));
  wait_count(second, 1);
  wait_count(other, 1);
  // Three registrations under two names leave two entries, as the second "a" took the place of the
  // first.
  EXPECT_EQ(timers->tasks.size(), 2u);
  ASSERT_TRUE(clock.wait_for_timers(2));
  clock.advance(60min);
  wait_count(second, 2);
  EXPECT_EQ(first.load(), 1);
  EXPECT_EQ(second.load(), 2);
  // Cancelling a name that was never registered is allowed and must not disturb the others.
  run(timer::cancel_timer(timers, "missing"));
  run(timer::clear_all_timers(timers));
  EXPECT_TRUE(timers->tasks.empty());
  // Ten hours would be ten more ticks for a timer that had survived the clearing.
  clock.advance(600min);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(second.load(), 2);
  EXPECT_EQ(other.load(), 2);
}

}  // namespace
}  // namespace brimlet::subscription
