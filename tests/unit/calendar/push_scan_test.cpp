// The re-push scans: one entry per series, the gate and the quarantine, and the marks.
#include <gtest/gtest.h>

#include "calendar/storage/clock.h"
#include "calendar/storage/push_columns.h"
#include "calendar/storage/push_state.h"
#include "calendar_fixture.h"

namespace brimlet::test {
namespace {

namespace storage = calendar::storage;
using caldav::push_gate::PushScanMode;

// The scan time handed to the scans as "now". The case table below is built around it: 11:59:01Z
// is 59 s before it and 11:59:00Z is 60 s before it, so changing it moves rows across the limits
// under test.
constexpr const char* kScan = "2024-03-01T12:00:00+00:00";

// Rows go in through event() and come back through scan(), so a test states just the columns that
// matter to it.
class PushScanTest : public CalendarStoreTest {
 protected:
  // Names the same day as kScan and as the clock set in MarksAndTodoScan. As a fixture member it
  // exists before the test body starts and lasts until after it ends.
  const ProcessStartedOn started{std::chrono::sys_days{std::chrono::year{2024} / 3 / 1}};
  // Inserts a dirty row without an etag, which the scans list unless the extra columns hold it
  // back. Both extra arguments are spliced in as raw SQL right after the fixed lists, so each must
  // start with a comma and texts need their own quotes. The url, ical_data and updated_at are made
  // from the id, so an expectation can tell which row an entry came from.
  void event(const std::string& id, const std::string& uid, const std::string& extra_columns,
             const std::string& extra_values) {
    exec(pool, "INSERT INTO events (id, calendar_id, account_id, uid, dtstart, dirty, url, ical_data, created_at, "
               "updated_at" + extra_columns + ") VALUES ('" + id + "', 'cal', 'acc', '" + uid + "', 'x', 1, '/" + id +
                   ".ics', 'TEXT " + id + "', 'c', 'u-" + id + "'" + extra_values + ")");
  }
  storage::PushScan<storage::PendingPushEvent> scan(PushScanMode mode) {
    auto got = run(storage::list_pending_push_events(pool, "acc", kScan, mode));
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. A failed scan is therefore recorded and the caller goes on with an empty
    // result.
    EXPECT_TRUE(got) << got.error();
    return got ? *got : storage::PushScan<storage::PendingPushEvent>{};
  }
};

// The rows go in as b, c, a, with the master neither first, last nor smallest by id, so neither
// insertion order nor id order could pick it by chance.
TEST_F(PushScanTest, OneEntryPerSeriesWithTheMasterAsRepresentative) {
  event("b-exception", "s", ", recurrence_id", ", '2024-01-02'");
  event("c-master", "s", "", "");
  event("a-exception", "s", ", recurrence_id", ", '2024-01-03'");
  const auto got = scan(PushScanMode::Scheduled);
  ASSERT_EQ(got.entries.size(), 1u);
  EXPECT_EQ(got.entries[0].rep_url, "/c-master.ics");
  EXPECT_EQ(got.entries[0].rep_ical, "TEXT c-master");
  // The generation holds an (id, updated_at) pair for each of the three rows, not just the
  // representative. It starts with the smallest id although that row was inserted last.
  ASSERT_EQ(got.entries[0].scan_generation.size(), 3u);
  EXPECT_EQ(got.entries[0].scan_generation[0], (std::pair<std::string, std::string>{"a-exception", "u-a-exception"}));
  // With the master gone, the exception with the smallest id stands for the series.
  exec(pool, "UPDATE events SET deleted = 1 WHERE id = 'c-master'");
  const auto without_master = scan(PushScanMode::Scheduled);
  ASSERT_EQ(without_master.entries.size(), 1u);
  EXPECT_EQ(without_master.entries[0].rep_url, "/a-exception.ics");
}

// A split's new series is left out while the series it split holds an unsent edit (its cut), and listed once the
// cut is clean or gone.
TEST_F(PushScanTest, ASplitsNewSeriesWaitsForItsCut) {
  event("cut", "s", "", "");
  // The link is the id of the cut's row, not its uid.
  event("tail", "t", ", split_cut_id", ", 'cut'");
  // Scans afresh on each call, so the same lambda shows the effect of each change to the cut.
  const auto uids = [&] {
    std::vector<std::string> out;
    for (const auto& e : scan(PushScanMode::Manual).entries) out.push_back(e.uid);
    return out;
  };
  EXPECT_EQ(uids(), std::vector<std::string>{"s"});
  // Leaves the cut as a sent row: clean and with an etag. It drops out of the scan itself, and in
  // the same step its tail "t" is released.
  exec(pool, "UPDATE events SET dirty = 0, etag = '\"E1\"' WHERE id = 'cut'");
  EXPECT_EQ(uids(), std::vector<std::string>{"t"});
  // The tail's split_cut_id now points at no row, which must not hold the tail back for good.
  exec(pool, "DELETE FROM events WHERE id = 'cut'");
  EXPECT_EQ(uids(), std::vector<std::string>{"t"});
}

// A manual scan gets past the quarantine and the back-off, but not past a push still in flight, an
// etag, a conflict or a tombstone.
TEST_F(PushScanTest, GateAndQuarantineByMode) {
  struct Case {
    const char* name;
    const char* columns;
    const char* values;
    bool scheduled, manual;
  };
  // The pairs sit on either side of a limit: 7 attempts pass and 8 do not, 59 s in flight blocks
  // and 60 s does not. In the back-off case the last push is 180 s old, so after three failures
  // the wait is longer than the 60 s of a pending row.
  const Case cases[] = {
      {"seven attempts scanned", ", push_attempts", ", 7", true, true},
      {"eight attempts quarantined", ", push_attempts", ", 8", false, true},
      {"in flight 59 s", ", push_status, last_push_at", ", 'pending', '2024-03-01T11:59:01Z'", false, false},
      {"pending 60 s", ", push_status, last_push_at", ", 'pending', '2024-03-01T11:59:00Z'", true, true},
      {"backing off", ", push_attempts, push_status, last_push_at", ", 3, 'failed_transient', '2024-03-01T11:57:00Z'",
       false, true},
      {"stamped etag", ", etag", ", '\"e\"'", false, false},
      {"conflict", ", push_status", ", 'failed_conflict'", false, false},
      {"tombstone", ", deleted", ", 1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sizes below count whatever the scan lists, so the row of the previous case has to go
    // first.
    exec(pool, "DELETE FROM events");
    event("e", "u", c.columns, c.values);
    EXPECT_EQ(scan(PushScanMode::Scheduled).entries.size(), c.scheduled ? 1u : 0u);
    EXPECT_EQ(scan(PushScanMode::Manual).entries.size(), c.manual ? 1u : 0u);
  }
  exec(pool, "DELETE FROM events");
  // Nine attempts is past the limit: the scheduled scan reports the row in its quarantined count,
  // while the manual scan lists it and passes on that its last push failed transiently.
  event("e", "u", ", push_attempts, push_status", ", 9, 'failed_transient'");
  EXPECT_EQ(scan(PushScanMode::Scheduled).quarantined, 1u);
  const auto manual = scan(PushScanMode::Manual);
  ASSERT_EQ(manual.entries.size(), 1u);
  EXPECT_TRUE(manual.entries[0].was_failed_transient);
}

TEST_F(PushScanTest, MarksAndTodoScan) {
  // Fixes the time that the marks write, so last_push_at can be compared as an exact text, down to
  // its six fractional digits.
  storage::set_clock([] { return std::chrono::sys_days{std::chrono::year{2024} / 3 / 1} + std::chrono::hours{12}; });
  event("m", "s", "", "");
  event("x", "s", ", recurrence_id, dirty", ", '2024-01-02', 0");
  // The mark is addressed by calendar and uid, so the master and its exception are both stamped.
  ASSERT_TRUE(run(storage::mark_push_attempt_events(pool, "cal", "s")));
  // Status, attempts and time are joined without a separator: "pending", then 1, then
  // 2024-03-01T12:00:00.000000Z reads as "pending12024-...".
  EXPECT_EQ(q("SELECT group_concat(push_status || push_attempts || last_push_at, ' ') FROM events"),
            "pending12024-03-01T12:00:00.000000Z pending12024-03-01T12:00:00.000000Z");
  // No answer came: whatever status the text names, the rows are tried again.
  const caldav::unanswered_put::Key series{caldav::unanswered_put::Rows::event_series, "cal", "s"};
  // Hands on the status alone. The failure's text never reaches after_failure, which is why "HTTP
  // 403" inside a message cannot turn a missing answer into a refusal.
  const auto failed = [&](const caldav::errors::DavFailure& failure) {
    return run(storage::record_push_outcome(pool, series, caldav::push_machine::after_failure(failure.status)));
  };
  ASSERT_TRUE(failed(caldav::errors::no_answer("error.network.request_failed: proxy said HTTP 403 Forbidden")));
  // The count stays at 1: marking an attempt raises it, recording the outcome does not.
  EXPECT_EQ(q("SELECT group_concat(push_status || push_attempts, ' ') FROM events"), "failed_transient1 failed_transient1");
  // A refusal for good, told by its status, holds the version that was sent ("pending") back until an edit.
  ASSERT_TRUE(run(storage::mark_push_inflight_events(pool, "cal", "s")));
  ASSERT_TRUE(failed(caldav::errors::DavFailure{422, "error.network.request_failed: x"}));
  // Still 1 attempt after a second mark, because the in-flight mark sets the status without
  // counting.
  EXPECT_EQ(q("SELECT group_concat(push_status || push_attempts, ' ') FROM events"), "failed_refused1 failed_refused1");
  ASSERT_TRUE(failed(caldav::errors::no_answer("boom")));
  // Gives the ctag a value first, so the NULL read below must come from the invalidation.
  exec(pool, "UPDATE calendars SET ctag = 'c' WHERE id = 'cal'");
  ASSERT_TRUE(run(storage::invalidate_calendar_ctag(pool, "cal")));
  EXPECT_EQ(q("SELECT COALESCE(ctag, 'NULL') FROM calendars WHERE id = 'cal'"), "NULL");
  exec(pool, "INSERT INTO todos (id, calendar_id, account_id, uid, dirty, url, ical_data, push_attempts, created_at, "
             "updated_at) VALUES ('t1', 'cal', 'acc', 'tu', 1, '/t1.ics', 'T', 8, 'c', 'u1'), "
             "('t2', 'cal', 'acc', 'tu2', 1, '/t2.ics', NULL, 0, 'c', 'u2')");
  auto todos = run(storage::list_pending_push_todos(pool, "acc", kScan, PushScanMode::Scheduled));
  ASSERT_TRUE(todos);
  EXPECT_EQ(todos->entries.size(), 0u);
  EXPECT_EQ(todos->quarantined, 1u);
  auto manual = run(storage::list_pending_push_todos(pool, "acc", kScan, PushScanMode::Manual));
  ASSERT_TRUE(manual);
  ASSERT_EQ(manual->entries.size(), 1u);
  EXPECT_EQ(manual->entries[0].updated_at, "u1");
  ASSERT_TRUE(run(storage::mark_push_attempt_todo(pool, "t1")));
  const caldav::unanswered_put::Key t1{caldav::unanswered_put::Rows::todo, "t1", {}};
  ASSERT_TRUE(run(storage::record_push_outcome(pool, t1, caldav::push_machine::after_failure(503))));
  // The mark took the count from 8 to 9, and the 503 is recorded as transient, unlike the 422
  // above.
  EXPECT_EQ(q("SELECT push_status || push_attempts FROM todos WHERE id = 't1'"), "failed_transient9");
  // The clock was set through a free function and is not undone by the fixture, so it is reset
  // here for the tests that run after this one.
  storage::set_clock({});
}

}  // namespace
}  // namespace brimlet::test
