// Push progress on event rows: stamps and claims that lose to a re-edit, and the PUT precondition of a row.
#include <gtest/gtest.h>

#include <filesystem>

#include "calendar/storage/clock.h"
#include "calendar/storage/push_columns.h"
#include "calendar/storage/push_state.h"
#include "calendar_fixture.h"

namespace brimlet::test {
namespace {

namespace storage = calendar::storage;
using caldav::client::IpcPutPre;
const caldav::unanswered_put::Key series{caldav::unanswered_put::Rows::event_series, "cal", "s"};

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
  auto stamped = run(storage::record_push_outcome(pool, series, caldav::push_machine::acknowledged("\"N\""),
                                                  storage::read_rows(*stamps)));
  ASSERT_TRUE(stamped);
  EXPECT_EQ(stamped->stamped, 2);
  EXPECT_EQ(q("SELECT group_concat(id || '=' || COALESCE(etag, '-') || '/' || push_status, ' ') FROM (SELECT * FROM "
              "events ORDER BY id)"),
            "m=\"N\"/ok t=-/ok x1=-/ok x2=\"N\"/ok");
  // A 412 whose rows were all edited meanwhile claims nothing.
  auto claimed = run(storage::claim_server_wins_events(pool, *stamps));
  ASSERT_TRUE(claimed);
  EXPECT_FALSE(*claimed);
  // The stamped rows are clean; the tombstone and the row edited meanwhile wait for their push.
  EXPECT_EQ(q("SELECT SUM(dirty) FROM events"), "2");
  auto fresh = run(storage::get_event_rows_updated_at(pool, "cal", "s"));
  auto won = run(storage::claim_server_wins_events(pool, *fresh));
  ASSERT_TRUE(won && *won);
  EXPECT_EQ(q("SELECT group_concat(id || dirty, ' ') FROM (SELECT * FROM events ORDER BY id)"), "m0 t1 x10 x20");
  // No new ETag keeps the stored one, and the version the row's later guards rely on.
  const std::string before = q("SELECT updated_at FROM events WHERE id = 'm'");
  auto kept = run(storage::record_push_outcome(pool, series, caldav::push_machine::acknowledged(std::nullopt),
                                               {{{"m", before}}, std::nullopt}));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->stamped, 1);
  EXPECT_EQ(q("SELECT COALESCE(etag, '-') || (updated_at <> '" + before + "') FROM events WHERE id = 'm'"), "-0");
}

// The one-transaction record of an accepted series PUT: a row re-edited while the PUT was on the wire keeps no ETag,
// every row of the series (tombstone too) is clean, a row outside the series is not written, and a failure part-way
// leaves nothing stamped.
TEST_F(PushColumns, RecordedPushStampsTheRowsAsReadAndEndsTheMark) {
  exec(pool, "INSERT INTO events (id, calendar_id, account_id, uid, dtstart, dirty, push_status, push_attempts, "
             "created_at, updated_at) VALUES ('o', 'cal', 'acc', 'other', 'x', 1, 'failed_transient', 3, 'c', 'uo')");
  exec(pool, "UPDATE events SET push_attempts = 2, push_status = 'failed_transient' WHERE uid = 's'");
  auto stamps = run(storage::get_event_rows_updated_at(pool, "cal", "s"));
  ASSERT_TRUE(stamps);
  stamps->push_back({"o", "uo"});
  ASSERT_TRUE(run(storage::mark_push_inflight_events(pool, "cal", "s")));
  exec(pool, "UPDATE events SET updated_at = 'edited' WHERE id = 'x1'");

  // Refused part-way: the transaction takes none of its writes.
  exec(pool, "CREATE TRIGGER refuse_clear BEFORE UPDATE OF push_status ON events WHEN NEW.id = 't' "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const auto landed = caldav::push_machine::acknowledged("\"N\"");
  EXPECT_FALSE(run(storage::record_push_outcome(pool, series, landed, storage::read_rows(*stamps))));
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE etag IS NOT NULL OR push_status = 'ok'"), "0");
  exec(pool, "DROP TRIGGER refuse_clear");

  auto stamped = run(storage::record_push_outcome(pool, series, landed, storage::read_rows(*stamps)));
  ASSERT_TRUE(stamped);
  EXPECT_EQ(stamped->stamped, 2);
  EXPECT_EQ(q("SELECT group_concat(id || '=' || COALESCE(etag, '-') || '/' || push_status || push_attempts || '/' || "
              "dirty || (updated_at = 'edited'), ' ') FROM (SELECT * FROM events ORDER BY id)"),
            "m=\"N\"/ok0/00 o=-/failed_transient3/10 t=-/ok0/10 x1=-/ok0/11 x2=\"N\"/ok0/00");
  EXPECT_EQ(q("SELECT COUNT(DISTINCT last_push_at) FROM events WHERE uid = 's'"), "1");
  // Without an ETag from the server the stored one stays.
  const auto fresh = run(storage::get_event_rows_updated_at(pool, "cal", "s"));
  auto again = run(storage::record_push_outcome(pool, series, caldav::push_machine::acknowledged(std::nullopt),
                                                storage::read_rows(*fresh)));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->stamped, 3);
  EXPECT_EQ(q("SELECT group_concat(COALESCE(etag, '-'), ' ') FROM (SELECT * FROM events WHERE uid = 's' ORDER BY id)"),
            "\"N\" - - \"N\"");
}

// A push whose command marked the series keeps the rows that still carry that mark and marks the ones an earlier
// push settled meanwhile.
TEST_F(PushColumns, RenewedMarkRewritesOnlyRowsThatLostTheCommandsMark) {
  exec(pool, "UPDATE events SET push_status = 'pending', last_push_at = 'T0'");
  exec(pool, "UPDATE events SET push_status = 'ok', last_push_at = 'T1' WHERE id IN ('x2', 't')");
  exec(pool, "UPDATE events SET last_push_at = 'T9' WHERE id = 'x1'");
  ASSERT_TRUE(run(storage::renew_push_inflight_events(pool, "cal", "s", "T0")));
  EXPECT_EQ(q("SELECT group_concat(id || '=' || push_status || '/' || (last_push_at LIKE 'T_'), ' ') FROM (SELECT * FROM "
              "events ORDER BY id)"),
            "m=pending/1 t=pending/0 x1=pending/0 x2=pending/0");
}

// The push of a series marks and stamps its rows in place: the in-flight mark and the clean state take the same
// bytes in a row, so SQLite writes a page or two of each row and not the series text held in its overflow pages.
// The same rows written at another size (a failure mark) write every page of their text again.
TEST_F(PushColumns, MarkAndStampLeaveTheSeriesTextUnwritten) {
  using namespace std::chrono;
  storage::set_clock([] { return sys_days{2024y / 3 / 1} + 123456789ns; });
  const std::string stamp = storage::now_text();
  exec(pool, "UPDATE events SET ical_data = hex(zeroblob(10000)), etag = '\"E1\"', push_status = 'ok', "
             "last_push_at = '" + stamp + "', updated_at = '" + stamp + "' WHERE uid = 's'");
  const std::string wal = q("SELECT file FROM pragma_database_list WHERE name = 'main'") + "-wal";
  const auto frame = std::stoul(q("PRAGMA page_size")) + 24;
  const auto frames_of = [&](auto write) {
    exec(pool, "PRAGMA wal_checkpoint(TRUNCATE)");
    write();
    return (std::filesystem::file_size(wal) - 32) / frame;
  };
  const std::size_t rows = 4, text_pages = 20000 / 4096;  // the tombstone is a row of the series too

  const auto marked = frames_of([&] { ASSERT_TRUE(run(storage::mark_push_inflight_events(pool, "cal", "s"))); });
  EXPECT_LE(marked, 3 * rows);
  EXPECT_EQ(q("SELECT group_concat(DISTINCT push_status) FROM events WHERE uid = 's'"), "pending");
  const auto stamps = run(storage::get_event_rows_updated_at(pool, "cal", "s"));
  ASSERT_TRUE(stamps);
  const auto stamped = frames_of([&] {
    ASSERT_TRUE(run(storage::record_push_outcome(pool, series, caldav::push_machine::acknowledged("\"E2\""),
                                                 storage::read_rows(*stamps))));
  });
  EXPECT_LE(stamped, 3 * rows);
  EXPECT_EQ(q("SELECT group_concat(id || '=' || etag || '/' || push_status, ' ') FROM (SELECT * FROM events "
              "WHERE uid = 's' ORDER BY id)"),
            "m=\"E2\"/ok t=\"E1\"/ok x1=\"E2\"/ok x2=\"E2\"/ok");
  const auto failed =
      frames_of([&] { ASSERT_TRUE(run(storage::record_push_outcome(pool, series, caldav::push_machine::after_failure(0)))); });
  EXPECT_GE(failed, rows * text_pages);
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
      // A row with a server copy is never sent as a create.
      {"NULL", "'failed_conflict'", "'E1'", "E1", 1, std::nullopt},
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
  const ProcessStartedOn started{sys_days{2024y / 3 / 1}};
  EXPECT_FALSE(storage::any_in_flight(now, {{"pending", 0, "2024-03-01T11:58:59Z"}, {"ok", 0, "2024-03-01T11:59:59Z"}}));
  EXPECT_TRUE(storage::any_in_flight(now, {{"ok", 3, "2024-03-01T11:59:59Z"}, {"pending", 0, "2024-03-01T11:59:01Z"}}));
}

}  // namespace
}  // namespace brimlet::test
