// A task moved between Google task lists against a scripted Tasks server on simulated time: the rate-limit retry
// waits 0.5, 1, 2 and 4 s (each stretched by at most half) and gives up at the fifth refusal; a server delay is
// waited exactly, one at the cap fails at once; the delete's refusals set the flag and never undo the insert.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <deque>

#include "calendar/google_tasks_sync/move.h"
#include "sim_clock.h"

namespace brimlet::gmail {
namespace {

using namespace std::chrono_literals;
using platform::http::Request;
using platform::http::Response;
using platform::http::TransportError;
using Kind = GmailError::Kind;

// The base is also the prefix that serve() cuts off by length, so the recorded requests read as
// method and path only.
constexpr const char* kTasks = "https://tasks.test/tasks/v1";
constexpr const char* kRateBody = R"({"error":{"code":403,"errors":[{"reason":"rateLimitExceeded"}]}})";

// The defaults are an accepted insert, so an empty pair of braces in a script stands for one. The
// etag's inner quotes are part of its value.
struct Scripted {
  int status = 200;
  std::string body = R"({"id":"new1","etag":"\"e1\"","title":"t"})";
  platform::http::Headers headers{};
};

class TaskMoveRetry : public ::testing::Test {
 protected:
  // The client shares the fixture's clock, and its send callback holds a bare pointer to the
  // fixture. The client is a later member than the clock and io, so it is destroyed before them.
  TaskMoveRetry() {
    auto connection = std::make_shared<GmailConnection>();
    connection->base = kTasks;
    connection->clock = &clock;
    connection->send = [this](Request request) { return serve(std::move(request)); };
    client.emplace("tok", connection);
  }

  asio::awaitable<std::expected<Response, TransportError>> serve(Request request) {
    // Recorded before the answer is chosen, so refused requests count too.
    seen.push_back(request.method + " " + request.url.substr(std::string(kTasks).size()));
    at.push_back(clock.now() - started);
    // Copied before the pop destroys it. A script that has run out answers with the default
    // success, so a test that expects refusals must script enough of them.
    Scripted a = script.empty() ? Scripted{} : script.front();
    if (!script.empty()) script.pop_front();
    co_return Response::canned(a.status, a.headers, a.body);
  }

  std::expected<calendar::google_tasks_sync::MovedTask, GmailError> move() {
    // The clock keeps running from one move to the next within a test; resetting the origin here
    // makes the offsets in `at` start from zero for each move.
    started = clock.now();
    return clock.run(io, calendar::google_tasks_sync::move_task_with_client(*client, "src", "dst", "old1",
                                                                             R"({"title":"t"})", &clock));
  }

  asio::io_context io;
  testing::SimClock clock;
  std::optional<tasks::client::GoogleTasksClient> client;
  std::deque<Scripted> script;
  std::vector<std::string> seen;
  std::vector<rt::Clock::duration> at;
  rt::Clock::time_point started;
};

TEST_F(TaskMoveRetry, TheInsertWaitsTheDoublingTableThenGivesUpAtTheCap) {
  // One refusal more than the five requests expected: without it a sixth request would get the
  // default success and hide the missing limit.
  for (int i = 0; i < 6; ++i) script.push_back({.status = 429, .body = kRateBody});
  auto moved = move();
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind(), Kind::rate_limited);
  ASSERT_EQ(at.size(), 5u);  // four retries; the delay that would follow is the 8 s cap
  // Each pair is the plain delay and one and a half times it, the upper end excluded.
  const std::pair<rt::Clock::duration, rt::Clock::duration> table[] = {{500ms, 750ms}, {1s, 1500ms}, {2s, 3s}, {4s, 6s}};
  for (std::size_t i = 0; i < 4; ++i) {
    // Answers take no simulated time, so the gap between two requests is exactly the retry's wait.
    const auto wait = at[i + 1] - at[i];
    EXPECT_GE(wait, table[i].first) << i;
    EXPECT_LT(wait, table[i].second) << i;
  }
  for (const auto& s : seen) EXPECT_EQ(s, "POST /lists/dst/tasks");
  // The upper ends add up to 0.75 + 1.5 + 3 + 6 = 11.25 s. A further wait of 8 s after the fifth
  // refusal would take the total to at least 15.5 s.
  EXPECT_LT(clock.now() - started, 11250ms);
}

TEST_F(TaskMoveRetry, AServerDelayIsWaitedExactlyAndOneAtTheCapEndsAtOnce) {
  struct Case {
    const char* retry_after;
    std::size_t requests;
    bool moved;
    rt::Clock::duration second_at;
  };
  // With "3" the requests are the refused insert, the repeated insert and the delete. "8" equals
  // the cap and already fails, so the bound is exclusive.
  const Case cases[] = {{"3", 3, true, 3s}, {"8", 1, false, {}}, {"30", 1, false, {}}};
  for (const auto& c : cases) {
    seen.clear();
    at.clear();
    // Assigning the whole script drops the two answers that a case ending at its first request
    // leaves behind.
    script = {{.status = 429, .body = kRateBody, .headers = {{"Retry-After", c.retry_after}}}, {}, {.status = 204, .body = ""}};
    auto moved = move();
    EXPECT_EQ(moved.has_value(), c.moved) << c.retry_after;
    EXPECT_EQ(seen.size(), c.requests) << c.retry_after;
    if (c.moved && at.size() > 1) { EXPECT_EQ(at[1], c.second_at) << c.retry_after; }
    if (!c.moved) { EXPECT_EQ(moved.error().kind(), Kind::rate_limited) << c.retry_after; }
  }
}

TEST_F(TaskMoveRetry, TheDeleteFailingSetsTheFlagAndGoneCountsAsDeleted) {
  struct Case {
    const char* name;
    std::vector<Scripted> deletes;
    bool delete_failed;
    std::size_t delete_requests;
  };
  // Only rate limits are repeated: a 500 or 401 sets the flag after one request. The last case has
  // six refusals for the five deletes expected.
  const std::vector<Case> cases = {
      {"204", {{.status = 204, .body = ""}}, false, 1},
      {"404 already gone", {{.status = 404, .body = "{}"}}, false, 1},
      {"410 deleted", {{.status = 410, .body = "{}"}}, false, 1},
      {"500", {{.status = 500, .body = "backend"}}, true, 1},
      {"401", {{.status = 401, .body = "{}"}}, true, 1},
      {"rate limited, then done", {{.status = 403, .body = kRateBody}, {.status = 204, .body = ""}}, false, 2},
      {"rate limited throughout", std::vector<Scripted>(6, Scripted{.status = 429, .body = kRateBody}), true, 5},
  };
  for (const auto& c : cases) {
    seen.clear();
    at.clear();
    script = {{}};
    // The insert takes the first answer, so the case's own answers reach the deletes in order.
    script.insert(script.end(), c.deletes.begin(), c.deletes.end());
    auto moved = move();
    ASSERT_TRUE(moved) << c.name << ": " << moved.error().display();
    EXPECT_EQ(moved->task.id, "new1") << c.name;
    EXPECT_EQ(moved->task.etag, "\"e1\"") << c.name;
    EXPECT_EQ(moved->delete_failed, c.delete_failed) << c.name;
    // Stops the test here on a mismatch, because the next lines index the list.
    ASSERT_EQ(seen.size(), 1 + c.delete_requests) << c.name;
    EXPECT_EQ(seen[0], "POST /lists/dst/tasks") << c.name;
    EXPECT_EQ(seen[1], "DELETE /lists/src/tasks/old1") << c.name;
  }
  // An insert refused for good sends no delete.
  seen.clear();
  script = {{.status = 400, .body = "bad"}};
  auto refused = move();
  ASSERT_FALSE(refused);
  EXPECT_EQ(seen.size(), 1u);
}

}  // namespace
}  // namespace brimlet::gmail
