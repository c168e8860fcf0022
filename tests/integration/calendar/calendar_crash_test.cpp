// A running instance killed (SIGKILL) in the middle of the whole-account pass over 10,000 series (10 hourly ones
// first, whose long sets the kill most likely lands in, then yearly ones) that a far listing started: after the
// restart every event holds either the set of the window before or the set of the grown window, whole, never a
// part of either and never none, and the next listing completes the pass.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <map>
#include <set>
#include <thread>

#include "calendar/storage/events.h"
#include "support/app_database.h"
#include "support/app_sandbox.h"
#include "support/run_sync.h"

namespace brimlet {
namespace {

using namespace std::chrono_literals;

// How long the pass may take to begin rewriting after a start, and between two of its writes: the sanitizer
// build on two cores is several times slower than the optimised one.
#if defined(BRIMLET_SANITIZED_PROGRAM)
constexpr auto kPassBegins = 300s;
constexpr auto kNextWrite = 60s;
#else
constexpr auto kPassBegins = 60s;
constexpr auto kNextWrite = 10s;
#endif
using Json = nlohmann::json;
using testing::call;
using testing::Sandbox;
namespace storage = calendar::storage;

constexpr int kSeriesCount = 10'000, kHourlyCount = 10;

// How many events of each rule hold each distinct set (its size, first and last begin), and how many hold none.
std::map<std::string, int> sets_by_shape(db::Connection& conn) {
  std::map<std::string, int> out;
  auto stmt = conn.prepare(
      "SELECT e.rrule || ' ' || COALESCE(shape, 'none') AS ruled, COUNT(*) FROM events e LEFT JOIN (SELECT event_id, "
      "COUNT(*) || ' ' || MIN(begin_time) || ' ' || MAX(begin_time) AS shape FROM instances GROUP BY event_id) s ON "
      "s.event_id = e.id GROUP BY ruled");
  EXPECT_TRUE(stmt) << stmt.error().text();
  if (!stmt) return out;
  while (true) {
    auto row = stmt->step();
    EXPECT_TRUE(row) << row.error().text();
    if (!row || !*row) break;
    out[stmt->column_text(0)] = static_cast<int>(stmt->column_int(1));
  }
  return out;
}

TEST(CalendarCrash, AKilledPassLeavesEachEventItsOldOrItsNewWholeSet) {
  Sandbox sandbox{{.prefix = "brimlet-calendar-kill", .machine = std::string("calendar-kill"), .env = {{"TZ", "UTC"}}, .patience = 180s}};
  auto instance = testing::start(sandbox, "instance");
  ASSERT_EQ(call(sandbox, "list_accounts", Json::object()).code, 0);
  {
    auto conn = testing::open_app_db(sandbox, 5000ms);
    ASSERT_TRUE(conn.exec(
        "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES ('acc', "
        "'a@example.org', 'A', 'imap', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00');"
        "INSERT INTO calendars (id, account_id, name, url, created_at, updated_at) VALUES ('cal', 'acc', 'Work', "
        "'/dav/cal/', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')"));
  }
  {
    auto pool = testing::open_app_pool(sandbox);
    asio::io_context ctx;
    for (int i = 0; i < kSeriesCount; ++i) {
      storage::EventValues v;
      v.calendar_id = "cal";
      v.account_id = "acc";
      v.uid = "series-" + std::to_string(i);
      v.summary = "Review " + std::to_string(i);
      v.dtstart = "2020-01-15T10:00:00Z";
      v.dtend = "2020-01-15T11:00:00Z";
      v.rrule = i < kHourlyCount ? "FREQ=HOURLY" : "FREQ=YEARLY";
      auto id = testing::run_on_context(ctx, storage::save_event(pool, v));
      ASSERT_TRUE(id) << id.error();
    }
    pool->close();
  }
  const Json near{{"account_id", "acc"}, {"start", "2024-03-01T00:00:00.000Z"}, {"end", "2024-04-01T00:00:00.000Z"}};
  auto first = call(sandbox, "list_event_instances", {{"request", near}});
  ASSERT_EQ(first.code, 0) << first.value.dump();
  auto conn = testing::open_app_db(sandbox, 10000ms);
  const auto before = sets_by_shape(conn);
  ASSERT_EQ(before.size(), 2u);
  for (const auto& [shape, count] : before) ASSERT_EQ(shape.find("none"), std::string::npos) << shape;
  const auto highest = testing::scalar(conn, "SELECT MAX(id) FROM instances");

  // Far ahead: the window moves, so every event's set is rewritten, a batch of events a transaction.
  const Json far{{"account_id", "acc"}, {"start", "2031-01-01T00:00:00.000Z"}, {"end", "2031-02-01T00:00:00.000Z"}};
  const auto highest_now = [&] {
    return std::stoll(testing::scalar(conn, "SELECT COALESCE(MAX(id), 0) FROM instances"));
  };
  std::map<std::string, int> after_kill;
  std::set<std::string> seen_after_kills;
  // Where a kill lands inside one event's write varies with the machine's timing, so the pass is killed three
  // times, the instance started again and the listing asked again in between (events already rewritten are
  // then left alone and the pass goes on with the next).
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("kill " + std::to_string(round + 1));
    std::unique_ptr<testing::Process> running =
        round == 0 ? std::move(instance) : testing::start(sandbox, "instance-" + std::to_string(round));
    std::thread growing([&] { call(sandbox, "list_event_instances", {{"request", far}}); });
    // A probe that cannot begin a write transaction of its own (its connection waits for no one) sees a write
    // begin; the write of one event shows how long one takes until its rows are visible, and the next event is
    // killed most of that time into its write.
    auto probe = testing::open_app_db(sandbox, 0ms);
    const auto writing = [&] {
      if (!probe.exec("BEGIN IMMEDIATE")) return true;
      (void)probe.exec("ROLLBACK");
      return false;
    };
    const auto start_max = highest_now();
    bool rewriting = testing::eventually([&] { return highest_now() > start_max; }, kPassBegins, 1ms);
    rewriting = rewriting && testing::eventually(writing, kNextWrite, 1ms);
    const auto began = std::chrono::steady_clock::now();
    const auto seen = highest_now();
    rewriting = rewriting && testing::eventually([&] { return highest_now() > seen; }, kNextWrite, 1ms);
    const auto one_write = std::chrono::steady_clock::now() - began;
    rewriting = rewriting && testing::eventually(writing, kNextWrite, 1ms);
    std::this_thread::sleep_for(one_write * 85 / 100);
    ASSERT_EQ(::kill(running->pid(), SIGKILL), 0);
    ASSERT_TRUE(running->wait(10s));
    growing.join();
    ASSERT_TRUE(rewriting);

    // Each rule's events hold its old set or its new one; the hourly events show both, the kills having come in
    // their part of the pass.
    after_kill = sets_by_shape(conn);
    std::map<std::string, int> shapes_per_rule;
    for (const auto& [shape, count] : after_kill) {
      EXPECT_EQ(shape.find("none"), std::string::npos) << shape;
      ++shapes_per_rule[shape.substr(0, shape.find(' '))];
    }
    // The pass writes events in batches of one transaction each, so a rule's events show its old set, its new
    // one, or both where the kill fell between two batches; never a third.
    EXPECT_GE(shapes_per_rule["FREQ=HOURLY"], 1);
    EXPECT_LE(shapes_per_rule["FREQ=HOURLY"], 2);
    for (const auto& [shape, count] : after_kill) seen_after_kills.insert(shape);
    EXPECT_LE(after_kill.size(), 4u);
  }

  auto restarted = testing::start(sandbox, "restarted");
  auto again = call(sandbox, "list_event_instances", {{"request", far}});
  ASSERT_EQ(again.code, 0) << again.value.dump();
  EXPECT_FALSE(again.value.empty());
  const auto completed = sets_by_shape(conn);
  ASSERT_EQ(completed.size(), 2u);
  for (const auto& [shape, count] : completed) {
    EXPECT_FALSE(before.contains(shape)) << shape;
    EXPECT_EQ(count, shape.starts_with("FREQ=HOURLY") ? kHourlyCount : kSeriesCount - kHourlyCount) << shape;
  }
  // What every kill left beside the old sets was the new sets, whole.
  for (const auto& shape : seen_after_kills) {
    EXPECT_TRUE(before.contains(shape) || completed.contains(shape)) << shape;
  }
}

}  // namespace
}  // namespace brimlet
