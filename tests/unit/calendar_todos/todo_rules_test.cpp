// The completion rule every todo road shares and the resource name a todo gets on its server.
#include <gtest/gtest.h>

#include "commands/calendar/move_flush_step.h"
#include "commands/calendar/todo_completion.h"
#include "commands/calendar/todo_rules.h"

namespace brimlet::commands::calendar {
namespace {

TEST(TodoCompletionRule, OnlyTheExactStatusCompletedKeepsATime) {
  const struct {
    std::optional<std::string> requested;
    std::optional<std::string> requested_time;
    const char* stored;
    std::optional<std::string> stored_time;
    const char* status;
    std::optional<std::string> time;  // "now" for a fresh stamp
  } cases[] = {
      {"Completed", {}, "needs-action", {}, "completed", "now"},
      {"COMPLETED", "2024-05-01T10:00:00Z", "needs-action", "2024-04-01T10:00:00Z", "completed", "2024-05-01T10:00:00Z"},
      {"completed", {}, "completed", "2024-04-01T10:00:00Z", "completed", "2024-04-01T10:00:00Z"},
      {{}, {}, "completed", "2024-04-01T10:00:00Z", "completed", "2024-04-01T10:00:00Z"},
      {"IN-PROCESS", "2024-05-01T10:00:00Z", "completed", "2024-04-01T10:00:00Z", "in-process", {}},
      {"completed ", {}, "needs-action", {}, "completed ", {}},
      {"", {}, "completed", "2024-04-01T10:00:00Z", "", {}},
      {{}, {}, "needs-action", "2024-04-01T10:00:00Z", "needs-action", {}},
      // Full Unicode lower-casing, not only ASCII.
      {"ÉTAPE", {}, "needs-action", {}, "étape", {}},
  };
  for (const auto& c : cases) {
    auto got = normalize_todo_completion(c.requested, c.requested_time, c.stored, c.stored_time);
    EXPECT_EQ(got.status, c.status) << c.requested.value_or("<none>");
    if (c.time == std::optional<std::string>("now")) {
      ASSERT_TRUE(got.completed) << c.requested.value_or("<none>");
      EXPECT_EQ(got.completed->size() >= 20, true) << *got.completed;
    } else {
      EXPECT_EQ(got.completed, c.time) << c.requested.value_or("<none>");
    }
  }
}

TEST(TodoResourceName, TheUidIsOneEncodedSegmentBehindExactlyOneSlash) {
  EXPECT_EQ(todo_href("/cal/tasks", "abc-1"), "/cal/tasks/abc-1.ics");
  EXPECT_EQ(todo_href("/cal/tasks/", "abc-1"), "/cal/tasks/abc-1.ics");
  EXPECT_EQ(todo_href("", "abc"), "/abc.ics");
  // A uid from a server cannot climb out of the collection or add a query.
  EXPECT_EQ(todo_href("/cal/tasks/", "../../other/x"), "/cal/tasks/..%2F..%2Fother%2Fx.ics");
  EXPECT_EQ(todo_href("/cal/tasks/", "a?b#c%d"), "/cal/tasks/a%3Fb%23c%25d.ics");
  EXPECT_EQ(todo_href("/cal/tasks/", "user@host"), "/cal/tasks/user@host.ics");
}

}  // namespace
}  // namespace brimlet::commands::calendar

namespace brimlet::commands::calendar {
namespace {

TEST(MoveFlushDecision, StateOutcomeAndTimeLeftDecideEachStep) {
  using K = MoveFlushStep::Kind;
  using S = MovePushStateKind;
  using R = FlushPushResult;
  const struct {
    S state;
    R after;
    bool past;
    MoveFlushStep expected;
  } cases[] = {
      {S::clean, R::none, false, {K::proceed, {}}},
      {S::clean, R::none, true, {K::proceed, {}}},
      {S::pending, R::none, false, {K::push, {}}},
      // A pending edit is pushed even when the time is up: the flush itself is bounded by the transport.
      {S::pending, R::none, true, {K::push, {}}},
      {S::in_flight, R::none, false, {K::wait, {}}},
      {S::in_flight, R::none, true, {K::refuse, "error.network.timeout"}},
      {S::clean, R::pushed, false, {K::proceed, {}}},
      {S::in_flight, R::skipped, false, {K::refuse, "error.network.request_failed"}},
      {S::clean, R::failed, false, {K::refuse, {}}},
      // The server's copy won: it moves, unless the user edited again after the refusal.
      {S::clean, R::conflict, false, {K::proceed, {}}},
      {S::pending, R::conflict, false, {K::refuse, "error.network.request_failed"}},
      {S::in_flight, R::conflict, true, {K::refuse, "error.network.request_failed"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(next_move_flush_step(c.state, c.after, c.past), c.expected)
        << static_cast<int>(c.state) << " " << static_cast<int>(c.after) << " " << c.past;
}

}  // namespace
}  // namespace brimlet::commands::calendar
