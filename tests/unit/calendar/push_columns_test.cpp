// Push progress on event rows: stamps and claims that lose to a re-edit, and the PUT precondition of a row.
#include <gtest/gtest.h>

#include "calendar/storage/clock.h"
#include "calendar/storage/push_columns.h"
#include "calendar_fixture.h"

namespace brimlet::test {
namespace {

namespace storage = calendar::storage;
using caldav::client::IpcPutPre;

class PushColumns : public CalendarStoreTest {
 protected:
  void SetUp() override {
    CalendarStoreTest::SetUp();
    storage::set_clock([] { return std::chrono::sys_days{std::chrono::year{2024} / 3 / 1}; });
    exec(pool, "INSERT INTO events (id, calendar_id, account_id, uid, recurrence_id, dtstart, dirty, created_at, updated_at) "
               "VALUES ('m', 'cal', 'acc', 's', NULL, 'x', 1, 'c', 'u0'), ('x1', 'cal', 'acc', 's', 'r1', 'x', 1, 'c', 'u1'), "
               "('x2', 'cal', 'acc', 's', 'r2', 'x', 1, 'c', 'u2'), ('t', 'cal', 'acc', 's', 'r3', 'x', 1, 'c', 'u3')");
    exec(pool, "UPDATE events SET deleted = 1 WHERE id = 't'");
  }
  void TearDown() override { storage::set_clock({}); }
};

TEST_F(PushColumns, StampsAndClaimsSkipRowsEditedDuringThePush) {
  auto stamps = run(storage::get_event_rows_updated_at(pool, "cal", "s"));
  ASSERT_TRUE(stamps);
  EXPECT_EQ(stamps->size(), 3u);  // the tombstone is not among them
  ASSERT_TRUE(run(storage::mark_push_inflight_events(pool, "cal", "s")));
  exec(pool, "UPDATE events SET updated_at = 'edited' WHERE id = 'x1'");
  auto stamped = run(storage::set_events_etag_snapshot(pool, *stamps, std::string("\"N\"")));
  ASSERT_TRUE(stamped);
  EXPECT_EQ(*stamped, 2u);
  ASSERT_TRUE(run(storage::clear_push_state_events(pool, "cal", "s")));
  EXPECT_EQ(q("SELECT group_concat(id || '=' || COALESCE(etag, '-') || '/' || push_status, ' ') FROM (SELECT * FROM "
              "events ORDER BY id)"),
            "m=\"N\"/ok t=-/ok x1=-/ok x2=\"N\"/ok");
  // A 412 whose rows were all edited meanwhile claims nothing.
  auto claimed = run(storage::claim_server_wins_events(pool, *stamps));
  ASSERT_TRUE(claimed);
  EXPECT_FALSE(*claimed);
  EXPECT_EQ(q("SELECT SUM(dirty) FROM events"), "4");
  auto fresh = run(storage::get_event_rows_updated_at(pool, "cal", "s"));
  auto won = run(storage::claim_server_wins_events(pool, *fresh));
  ASSERT_TRUE(won && *won);
  EXPECT_EQ(q("SELECT group_concat(id || dirty, ' ') FROM (SELECT * FROM events ORDER BY id)"), "m0 t1 x10 x20");
  // No new ETag keeps the stored one and still moves updated_at.
  auto kept = run(storage::set_event_etag_cas(pool, "m", q("SELECT updated_at FROM events WHERE id = 'm'"), std::nullopt));
  ASSERT_TRUE(kept && *kept);
}

TEST_F(PushColumns, PreconditionOfARow) {
  struct Case {
    const char* etag;
    const char* status;
    const char* last_known;
    std::optional<std::string> stored;
    int choice;  // 0 explicit, 1 previous push's, 2 none
    std::optional<std::string> explicit_etag;
  };
  const Case cases[] = {
      {"'E2'", "NULL", "NULL", "E2", 0, "E2"},
      {"NULL", "'failed_transient'", "'E1'", "E1", 0, "E1"},
      {"NULL", "'pending'", "'E1'", "E1", 1, std::nullopt},
      {"NULL", "'ok'", "'E1'", "E1", 1, std::nullopt},
      {"NULL", "'failed_conflict'", "'E1'", "E1", 2, std::nullopt},
      {"NULL", "'failed_transient'", "NULL", std::nullopt, 2, std::nullopt},
      {"NULL", "'Failed_Transient'", "'E1'", "E1", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.etag) + " " + c.status + " " + c.last_known);
    exec(pool, std::string("UPDATE events SET etag = ") + c.etag + ", push_status = " + c.status +
                   ", last_known_etag = " + c.last_known + " WHERE id = 'm'");
    const auto pre = run(storage::event_put_precondition(pool, "m"));
    EXPECT_EQ(pre.stored_etag, c.stored);
    EXPECT_EQ(static_cast<int>(pre.choice.index()), c.choice);
    if (c.explicit_etag) {
      EXPECT_EQ(std::get<IpcPutPre::Explicit>(pre.choice).etag, *c.explicit_etag);
    }
  }
  const auto missing = run(storage::event_put_precondition(pool, "nope"));
  EXPECT_FALSE(missing.stored_etag);
  EXPECT_EQ(missing.choice.index(), 1u);
}

TEST(PushInFlight, OnlyRecentPendingRowsCount) {
  using namespace std::chrono;
  const sys_seconds now = sys_days{2024y / 3 / 1} + hours{12};
  EXPECT_FALSE(storage::any_in_flight(now, {{"pending", 0, "2024-03-01T11:58:59Z"}, {"ok", 0, "2024-03-01T11:59:59Z"}}));
  EXPECT_TRUE(storage::any_in_flight(now, {{"ok", 3, "2024-03-01T11:59:59Z"}, {"pending", 0, "2024-03-01T11:59:01Z"}}));
}

}  // namespace
}  // namespace brimlet::test
