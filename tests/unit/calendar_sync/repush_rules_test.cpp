// The re-push's rules that need no server: the status a failure text names, what a push's outcome hands to the
// next writer of the same resource, and the attempt that only a request without any answer gives back.
#include <gtest/gtest.h>

#include "../calendar/calendar_fixture.h"
#include "calendar/sync/push_failure.h"
#include "calendar/sync/repush.h"
#include "rt/task.h"

namespace brimlet::test {
namespace {

namespace sync = calendar::sync;
namespace pq = caldav::push_queue;

TEST(SyncFailStatus, NamesThePreconditionAndTheRefusal) {
  struct Case {
    const char* text;
    std::uint16_t status;
  };
  const Case cases[] = {
      {"error.network.request_failed: PUT 412 Precondition Failed (resource already exists)", 412},
      {"error.network.request_failed: DELETE HTTP 403 Forbidden", 403},
      {"HTTP 403 Forbidden then 412 Precondition Failed", 412},
      {"error.network.timeout", 0},
      {"412 precondition failed", 0},  // the test is case-sensitive
      {"HTTP 403 forbidden", 403},      // the status is the number, however the reason is spelt
      {"error.network.request_failed: PUT HTTP 409 Conflict url=u", 409},
      {"error.network.request_failed: PUT HTTP 503 Service Unavailable url=u", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(sync::calendar_sync_fail_status(c.text), c.status) << c.text;
}

TEST(PushOutcomeHandOn, TellsTheNextWriterWhatHappened) {
  auto pushed = sync::PushOutcome{sync::PushOutcome::Pushed{"\"e2\""}}.as_prev();
  ASSERT_TRUE(std::holds_alternative<pq::Pushed>(pushed));
  EXPECT_EQ(std::get<pq::Pushed>(pushed).etag, "\"e2\"");
  auto bare = sync::PushOutcome{sync::PushOutcome::Pushed{std::nullopt}}.as_prev();
  EXPECT_EQ(std::get<pq::Pushed>(bare).etag, std::nullopt);
  EXPECT_TRUE(std::holds_alternative<pq::Conflict>(sync::PushOutcome{sync::PushOutcome::Failed{"t", "r", true}}.as_prev()));
  EXPECT_TRUE(std::holds_alternative<pq::Failed>(sync::PushOutcome{sync::PushOutcome::Failed{"t", "r", false}}.as_prev()));
  EXPECT_TRUE(std::holds_alternative<pq::Skipped>(sync::PushOutcome{sync::PushOutcome::Skipped{}}.as_prev()));
}

class RepushBookkeeping : public CalendarStoreTest {};

TEST_F(RepushBookkeeping, OnlyARequestWithoutAnAnswerGivesTheCountedAttemptBack) {
  exec(pool, "INSERT INTO events (id, calendar_id, account_id, uid, dtstart, dirty, push_attempts, created_at, "
             "updated_at, recurrence_id) VALUES ('m', 'cal', 'acc', 'u', '2024-03-01', 1, 3, 't', 't', NULL), "
             "('x', 'cal', 'acc', 'u', '2024-03-02', 1, 0, 't', 't', '2024-03-02')");
  struct Case {
    const char* error;
    bool counted;
    const char* attempts;  // of the two rows, after the bookkeeping
  };
  const Case cases[] = {
      {"error.network.request_failed: connection refused", true, "2,0"},
      {"error.network.request_failed: connection refused", false, "2,0"},
      {"error.network.request_failed: PUT HTTP 403 Forbidden", true, "2,0"},
      // A server that answers 500 did answer: the attempt stays counted, so it can reach quarantine.
      {"error.network.request_failed: PUT HTTP 500 Internal Server Error", true, "2,0"},
      {"error.network.dav_timeout: PUT (120s)", true, "1,0"},
      // The address of a refused connection holds no status.
      {"error.network.request_failed: Failed to connect to 127.0.0.1 port 15671 after 0 ms: Couldn't connect to "
       "server", true, "0,0"},
  };
  for (const auto& c : cases) {
    auto done = run(sync::mark_events_push_failure(pool, "cal", "u", c.error, c.counted));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(q("SELECT group_concat(push_attempts, ',') FROM (SELECT push_attempts FROM events ORDER BY id)"),
              c.attempts)
        << c.error << " counted=" << c.counted;
    EXPECT_EQ(q("SELECT group_concat(DISTINCT push_status) FROM events"), "failed_transient");
  }
}

}  // namespace
}  // namespace brimlet::test
