// What a move must wait for or push first, the target clean-up, the exceptions that follow their master, the record
// of a move whose outcome was never told, and the attendee-copy test.
#include <gtest/gtest.h>

#include "calendar/storage/clock.h"
#include "calendar/storage/move_state.h"
#include "calendar_fixture.h"

namespace brimlet::test {
namespace {

namespace storage = calendar::storage;
using namespace std::chrono;

class MoveState : public CalendarStoreTest {
 protected:
  const sys_seconds now = sys_days{2024y / 3 / 1} + hours{12};
  const ProcessStartedOn started{sys_days{2024y / 3 / 1}};
  void SetUp() override {
    CalendarStoreTest::SetUp();
    exec(pool, "INSERT INTO calendars (id, account_id, name, url, created_at, updated_at) VALUES "
               "('target', 'acc', 'Other', '/dav/other/', 'c', 'u')");
  }
};

TEST_F(MoveState, InFlightPendingAndClean) {
  exec(pool, "INSERT INTO events (id, calendar_id, account_id, uid, recurrence_id, dtstart, dirty, url, ical_data, "
             "push_status, last_push_at, created_at, updated_at) VALUES "
             "('m', 'cal', 'acc', 's', NULL, 'x', 0, '/m.ics', 'T', 'ok', '2024-01-01T00:00:00Z', 'c', 'u'),"
             "('x', 'cal', 'acc', 's', 'r', 'x', 1, '/m.ics', 'T', 'pending', '2024-03-01T11:59:30Z', 'c', 'u')");
  auto flying = run(storage::event_move_push_state(pool, "acc", "cal", "s", now));
  ASSERT_TRUE(flying);
  EXPECT_TRUE(std::holds_alternative<storage::MoveInFlight>(*flying));
  auto later = run(storage::event_move_push_state(pool, "acc", "cal", "s", now + minutes{5}));
  ASSERT_TRUE(later);
  EXPECT_TRUE(std::holds_alternative<storage::PendingPushEvent>(*later));
  exec(pool, "UPDATE events SET push_status = 'failed_conflict'");
  auto clean = run(storage::event_move_push_state(pool, "acc", "cal", "s", now + minutes{5}));
  ASSERT_TRUE(clean);
  EXPECT_TRUE(std::holds_alternative<storage::MoveClean>(*clean));
  // A quarantined todo still has to be pushed before it moves.
  exec(pool, "INSERT INTO todos (id, calendar_id, account_id, uid, dirty, url, ical_data, push_attempts, created_at, "
             "updated_at) VALUES ('t', 'cal', 'acc', 'tu', 1, '/t.ics', 'T', 9, 'c', 'u')");
  auto todo = run(storage::todo_move_push_state(pool, "acc", "t", now));
  ASSERT_TRUE(todo);
  EXPECT_TRUE(std::holds_alternative<storage::PendingPushTodo>(*todo));
}

TEST_F(MoveState, TargetCleanUpAndExceptionsFollowTheMaster) {
  exec(pool, "INSERT INTO events (id, calendar_id, account_id, uid, recurrence_id, dtstart, dirty, url, created_at, updated_at) VALUES "
             "('m', 'cal', 'acc', 's', NULL, 'x', 1, '/m.ics', 'c', 'u'),"
             "('dirty', 'cal', 'acc', 's', 'r1', 'x', 1, '/m.ics', 'c', 'u'),"
             "('clean', 'cal', 'acc', 's', 'r2', 'x', 0, '/m.ics', 'c', 'u'),"
             "('stale', 'target', 'acc', 's', NULL, 'x', 0, '/old.ics', 'c', 'u')");
  exec(pool, "INSERT INTO todos (id, calendar_id, account_id, uid, created_at, updated_at) VALUES ('tt', 'target', 'acc', 's', 'c', 'u')");
  auto conn = run(pool->acquire());
  auto removed = storage::delete_stale_rows_at_move_target(conn->get(), "target", "s", storage::ItemKind::todo);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 1);
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE calendar_id = 'target'"), "1");
  removed = storage::delete_stale_rows_at_move_target(conn->get(), "target", "s", storage::ItemKind::event);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 1);
  auto moved = storage::remap_sibling_exceptions_for_move(conn->get(), "target", "s2", "cal", "s", "m");
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, 2);
  EXPECT_EQ(q("SELECT group_concat(id || '@' || calendar_id || '/' || uid || '/' || COALESCE(url, '-'), ' ') FROM (SELECT * "
              "FROM events ORDER BY id)"),
            "clean@target/s2//m.ics dirty@target/s2/- m@cal/s//m.ics");
}

TEST_F(MoveState, AMovedRowTakesThePlaceOfTheCopyAPullStoredMeanwhile) {
  // A pull that ran while the move was at Google stored the new task and the moved event at the target already.
  exec(pool, "INSERT INTO todos (id, calendar_id, account_id, uid, url, created_at, updated_at) VALUES "
             "('mine', 'cal', 'acc', 'k1', 'k1', 'c', 'u'), ('pulled', 'target', 'acc', 'n1', 'n1', 'c', 'u'),"
             "('other', 'target', 'acc', 'n2', 'n2', 'c', 'u')");
  exec(pool, "INSERT INTO events (id, calendar_id, account_id, uid, recurrence_id, dtstart, url, created_at, updated_at) "
             "VALUES ('ev', 'cal', 'acc', 'e1', NULL, 'x', 'e1', 'c', 'u'), ('copy', 'target', 'acc', 'e1', NULL, 'x', "
             "'e1', 'c', 'u'), ('copy-x', 'target', 'acc', 'e1', 'r1', 'x', 'e1', 'c', 'u')");
  auto conn = run(pool->acquire());
  struct Case {
    storage::ItemKind kind;
    const char *row, *uid;
    bool present;
    const char *table, *left;
  };
  const Case cases[] = {
      {storage::ItemKind::todo, "mine", "n1", true, "todos", "mine other"},
      {storage::ItemKind::event, "ev", "e1", true, "events", "ev"},
  };
  for (const auto& c : cases) {
    auto cleared = storage::clear_target_for_moved_row(conn->get(), c.kind, c.row, "target", c.uid);
    ASSERT_TRUE(cleared) << c.table;
    EXPECT_EQ(*cleared, c.present) << c.table;
    EXPECT_EQ(q(std::string("SELECT group_concat(id, ' ') FROM (SELECT id FROM ") + c.table + " ORDER BY id)"), c.left);
  }
  // The moved row was removed meanwhile (a pull of the source saw the old task deleted): the pulled copy is all that
  // holds the task now, so it stays.
  exec(pool, "INSERT INTO todos (id, calendar_id, account_id, uid, url, created_at, updated_at) VALUES "
             "('pulled2', 'target', 'acc', 'n3', 'n3', 'c', 'u')");
  auto gone = storage::clear_target_for_moved_row(conn->get(), storage::ItemKind::todo, "vanished", "target", "n3");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_EQ(q("SELECT COUNT(*) FROM todos WHERE id = 'pulled2'"), "1");
}

TEST_F(MoveState, AMovedCopyNotKnownToBeOursLeavesEveryRowOnTheVersionItWasMadeFrom) {
  // A clean row, a clean row whose text the server's copy won over (no ETag until it is read), an unsent edit based
  // on "b1", and a pending delete; the move answered "m9".
  struct Case {
    storage::MovedCopy moved;
    const char* rows;  // id@calendar/etag/last_known_etag/dirty per row
  };
  const Case cases[] = {
      // The copy moved may be another client's newer one: the edit must not go over it under "m9", and a pull must
      // still see that the clean row's text is not the server's.
      {storage::MovedCopy::unknown, "claimed@target/-/w1/0 clean@target/c1/-/0 del@target/d1/-/1 edit@target/-/b1/1"},
      // A copy this program wrote (or read and found to be the edit's base) is what the rows now stand on.
      {storage::MovedCopy::known_ours, "claimed@target/m9/w1/0 clean@target/m9/-/0 del@target/m9/-/1 edit@target/-/m9/1"},
  };
  for (const auto& c : cases) {
    exec(pool, "DELETE FROM events");
    // One series: its rows share the resource and move together.
    exec(pool, "INSERT INTO events (id, calendar_id, account_id, uid, recurrence_id, dtstart, dirty, deleted, etag, "
               "last_known_etag, url, created_at, updated_at) VALUES "
               "('clean', 'cal', 'acc', 'u1', NULL, 'x', 0, 0, 'c1', NULL, '/a.ics', 'c', 'u'),"
               "('edit', 'cal', 'acc', 'u1', 'r1', 'x', 1, 0, NULL, 'b1', '/a.ics', 'c', 'u'),"
               "('del', 'cal', 'acc', 'u1', 'r2', 'x', 1, 1, 'd1', NULL, '/a.ics', 'c', 'u'),"
               "('claimed', 'cal', 'acc', 'u1', 'r3', 'x', 0, 0, NULL, 'w1', '/a.ics', 'c', 'u')");
    auto conn = run(pool->acquire());
    auto moved = storage::rehome_moved_rows(conn->get(), storage::ItemKind::event, "cal", "u1", "target",
                                            "/other/a.ics", std::string("m9"), c.moved);
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, 4);
    EXPECT_EQ(q("SELECT group_concat(id || '@' || calendar_id || '/' || COALESCE(etag, '-') || '/' || "
                "COALESCE(last_known_etag, '-') || '/' || dirty, ' ') FROM (SELECT * FROM events ORDER BY id)"),
              c.rows);
  }
}

TEST_F(MoveState, TakingTheRowsOfAMoveAlreadyTakenLeavesThemWhereTheyWent) {
  // A to-do with an unsent edit, and a copy of the same UID a pull of the target stored meanwhile.
  exec(pool, "INSERT INTO todos (id, calendar_id, account_id, uid, dirty, last_known_etag, url, created_at, updated_at) "
             "VALUES ('mine', 'cal', 'acc', 't1', 1, 'b1', '/a.ics', 'c', 'u'), "
             "('pulled', 'target', 'acc', 't1', 0, NULL, '/other/t1.ics', 'c', 'u')");
  auto conn = run(pool->acquire());
  const auto take = [&] {
    return storage::take_rows_to_move_target(conn->get(), storage::ItemKind::todo, "cal", "t1", "target",
                                             "/other/t1.ics", std::string("m9"), storage::MovedCopy::unknown);
  };
  auto first = take();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, std::optional<std::int64_t>(1));
  // A second step that read the server before the first took them (the pass placing the rows of an unsettled
  // move, the edit's push following the item) finds nothing left to take.
  auto second = take();
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value());
  EXPECT_EQ(q("SELECT group_concat(id || '@' || calendar_id || '/' || dirty || '/' || COALESCE(last_known_etag, '-'), ' ') "
              "FROM todos"),
            "mine@target/1/b1");
}

TEST_F(MoveState, AnUnsettledMoveIsKeptPerItemUntilAMoveOfItLands) {
  ASSERT_TRUE(run(storage::record_unsettled_move(pool, "cal", "u1", "https://h/dav/first/u1.ics")));
  ASSERT_TRUE(run(storage::record_unsettled_move(pool, "cal", "u1", "https://h/dav/other/u1.ics")));
  ASSERT_TRUE(run(storage::record_unsettled_move(pool, "cal", "u2", "https://h/dav/other/u2.ics")));
  auto kept = run(storage::unsettled_move_target(pool, "cal", "u1"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, std::optional<std::string>("https://h/dav/other/u1.ics")) << "the latest move's target";
  exec(pool, "INSERT INTO events (id, calendar_id, account_id, uid, dtstart, dirty, etag, url, created_at, updated_at) "
             "VALUES ('e1', 'cal', 'acc', 'u1', 'x', 0, 'c1', '/a.ics', 'c', 'u')");
  {
    auto conn = run(pool->acquire());
    auto moved = storage::rehome_moved_rows(conn->get(), storage::ItemKind::event, "cal", "u1", "target",
                                            "/other/u1.ics", std::string("m1"), storage::MovedCopy::known_ours);
    ASSERT_TRUE(moved);
  }
  auto settled = run(storage::unsettled_move_target(pool, "cal", "u1"));
  ASSERT_TRUE(settled);
  EXPECT_FALSE(settled->has_value()) << "a move that landed left its unsettled one behind";
  auto other = run(storage::unsettled_move_target(pool, "cal", "u2"));
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->has_value()) << "another item's move is not settled by this one";
  ASSERT_TRUE(run(storage::forget_unsettled_move(pool, "cal", "u2")));
  EXPECT_EQ(q("SELECT COUNT(*) FROM unsettled_moves"), "0");
}

TEST(AttendeeCopyTest, Table) {
  const storage::CalendarIdentity shared{"boss@corp.test", "me@corp.test"};
  const storage::CalendarIdentity own{"me@corp.test", "me@corp.test"};
  const std::vector<calendar::models::EventAttendee> attendees{{.email = "x@y"}, {.email = "MAILTO:Boss@Corp.test"}};
  EXPECT_TRUE(storage::is_attendee_copy(shared, std::string("other@corp.test"), attendees));
  EXPECT_FALSE(storage::is_attendee_copy(shared, std::string(" boss@corp.test"), attendees));
  EXPECT_FALSE(storage::is_attendee_copy(own, std::string("other@corp.test"), {{.email = "me@corp.test"}}));
  EXPECT_FALSE(storage::is_attendee_copy(shared, std::nullopt, {{.email = "x@y"}}));
}

}  // namespace
}  // namespace brimlet::test
