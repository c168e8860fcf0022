// The calendars table: display order, saves, deletes that keep unsent edits, default folders and identity.
#include <gtest/gtest.h>

#include "calendar/storage/clock.h"
#include "calendar/storage/folders.h"
#include "calendar_fixture.h"

namespace brimlet::test {
namespace {

namespace storage = calendar::storage;

// Runs the storage calls that list, save, delete and flag calendar folders, then reads the rows
// back with plain SQL, so stored state is checked as well as the returned value. The tests share
// the account 'acc' and the calendar 'cal', which is there before a test body starts. Folders are
// planted by direct INSERT, which lets a test begin from flags and dates a save would not produce.
// The rules for the identity address are tried through stored rows and again as a table that needs
// no database.
class CalendarFolders : public CalendarStoreTest {
 protected:
  // The arguments are spliced into the SQL as they are, so a single quote in one would break the
  // statement. Dates are plain text, which is why "1" or "2024-01-01" will do for created.
  void folder(const std::string& id, const std::string& type, const std::string& url, const std::string& created,
              const std::string& name = "F", int is_default = 0, int shared = 0) {
    exec(pool, "INSERT INTO calendars (id, account_id, name, url, calendar_type, is_default, is_shared, created_at, "
               "updated_at) VALUES ('" + id + "', 'acc', '" + name + "', '" + url + "', '" + type + "', " +
                   std::to_string(is_default) + ", " + std::to_string(shared) + ", '" + created + "', 't')");
  }
  // Takes in defaults of every calendar type, so a flag left behind on another folder shows up as
  // an extra id. With no default, group_concat gives NULL, which COALESCE turns into "".
  std::string defaults() {
    return q("SELECT COALESCE(group_concat(id, ' '), '') FROM (SELECT id FROM calendars WHERE account_id = 'acc' AND "
             "is_default = 1 ORDER BY id)");
  }
  void ensure() {
    auto done = run(storage::ensure_default_calendar(pool, "acc"));
    ASSERT_TRUE(done) << done.error();
  }
};

// Names, types and the default flag pull against each other: "zulu" comes first because it is the
// default, and "aaa" last because it is a subscription. Alpha precedes beta although it was
// inserted and dated later.
TEST_F(CalendarFolders, ListsDefaultsFirstAndSubscriptionsLast) {
  folder("sub", "subscription", "https://feed/x.ics", "1", "aaa");
  folder("b", "event", "/b/", "2", "beta");
  folder("a", "event", "/a/", "3", "Alpha");
  folder("d", "todo", "/d/", "4", "zulu", 1);
  auto list = run(storage::list_calendars(pool, "acc"));
  ASSERT_TRUE(list) << list.error();
  std::string order;
  for (const auto& c : *list) order += c.id + " ";
  EXPECT_EQ(order, "d a b cal sub ");
}

TEST_F(CalendarFolders, SaveInsertsUnsyncedAndUpdatesKeepingWhatIsNotGiven) {
  storage::set_clock([] { return std::chrono::sys_days{std::chrono::year{2024} / 3 / 1} + std::chrono::hours{1}; });
  storage::SaveCalendar f{.account_id = "acc", .name = "New", .url = "/new/", .ctag = "c1"};
  auto id = run(storage::save_calendar(pool, f));
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->size(), 36u);
  EXPECT_EQ(q("SELECT color || ' ' || calendar_type || ' ' || is_sync || ' ' || is_visible || ' ' || created_at "
              "FROM calendars WHERE id = '" + *id + "'"),
            "#3B82F6 mixed 0 1 2024-03-01T01:00:00+00:00");
  // Both values now differ from what the insert wrote, so an update that put the insert's defaults
  // back would be noticed.
  exec(pool, "UPDATE calendars SET color = '#000000', is_sync = 1 WHERE id = '" + *id + "'");
  f.name = "Renamed";
  // The second save carries no id, yet must find the same row. Its missing ctag is written as
  // NULL, while color and is_sync, which the test never sets in f, survive.
  f.ctag.reset();
  auto again = run(storage::save_calendar(pool, f));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *id);
  EXPECT_EQ(q("SELECT name || ' ' || color || ' ' || COALESCE(ctag, 'NULL') || ' ' || is_sync FROM calendars WHERE "
              "id = '" + *id + "'"),
            "Renamed #000000 NULL 1");
  storage::set_clock({});
}

TEST_F(CalendarFolders, DeleteKeepsAFolderWithUnsentEdits) {
  exec(pool, "INSERT INTO events (id, calendar_id, account_id, uid, dtstart, dirty, deleted, created_at, updated_at) "
             "VALUES ('tomb', 'cal', 'acc', 'u0', 'x', 1, 1, 't', 't')");
  // Only a tombstone: the folder goes, the tombstone with it.
  auto gone = run(storage::delete_calendar_unless_unpushed(pool, "cal"));
  // The outer result reports a database error; the inner one tests false when nothing held the
  // folder back.
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_EQ(q("SELECT COUNT(*) FROM events"), "0");
  folder("kept", "mixed", "/k/", "1");
  exec(pool, "INSERT INTO events (id, calendar_id, account_id, uid, dtstart, dirty, created_at, updated_at) VALUES "
             "('e1', 'kept', 'acc', 'u1', 'x', 1, 't', 't'), ('e2', 'kept', 'acc', 'u2', 'x', 1, 't', 't')");
  exec(pool, "INSERT INTO todos (id, calendar_id, account_id, uid, dirty, created_at, updated_at) VALUES "
             "('t1', 'kept', 'acc', 'tu', 1, 't', 't')");
  auto kept = run(storage::delete_calendar_unless_unpushed(pool, "kept"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, 3);
  // An id without a row is no error and answers like a finished delete.
  auto absent = run(storage::delete_calendar_unless_unpushed(pool, "nope"));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
}

TEST_F(CalendarFolders, DefaultEventCalendarRules) {
  exec(pool, "DELETE FROM calendars WHERE id = 'cal'");
  folder("old", "event", "/old/", "2024-01-01");
  folder("newer", "mixed", "/newer/", "2024-02-01");
  ensure();
  EXPECT_EQ(defaults(), "old");
  ensure();
  EXPECT_EQ(defaults(), "old");
  // A "/Default/" folder takes over on the next run, even though it is newer.
  folder("named", "event", "/cal/default/", "2024-03-01");
  // Oldest of all and with a matching URL, but a subscription must not become the default.
  folder("sub", "subscription", "/feed/Default/", "2023-01-01");
  ensure();
  // One id alone: the flag has also been taken off 'old'.
  EXPECT_EQ(defaults(), "named");
}

TEST_F(CalendarFolders, DefaultTodoListRules) {
  exec(pool, "DELETE FROM calendars WHERE id = 'cal'");
  folder("shared", "todo", "/s/", "2020-01-01", "Shared", 1, 1);
  ensure();
  EXPECT_EQ(defaults(), "");  // only a shared list: no default, its flag cleared
  // 'work' is older and already flagged, yet the list named Tasks takes the flag from it; below, a
  // default_tasks URL beats that name in turn.
  folder("work", "todo", "/w/", "2021-01-01", "Work", 1);
  folder("tasks", "todo", "/t/", "2022-01-01", "Tasks");
  ensure();
  EXPECT_EQ(defaults(), "tasks");
  folder("dt", "todo", "/x/default_tasks/", "2023-01-01", "Other");
  ensure();
  EXPECT_EQ(defaults(), "dt");
}

TEST_F(CalendarFolders, SyncSwitchClearsTheCtagWhenTurnedOn) {
  // Sync is already on here, so the ctag must be cleared even when the switch changes nothing
  // else.
  exec(pool, "UPDATE calendars SET ctag = 'c', is_sync = 1 WHERE id = 'cal'");
  ASSERT_TRUE(run(storage::set_calendar_sync(pool, "cal", true)));
  EXPECT_EQ(q("SELECT COALESCE(ctag, 'NULL') || is_sync FROM calendars WHERE id = 'cal'"), "NULL1");
  ASSERT_TRUE(run(storage::set_calendar_sync(pool, "cal", false)));
  EXPECT_EQ(q("SELECT is_sync FROM calendars WHERE id = 'cal'"), "0");
  ASSERT_TRUE(run(storage::promote_calendar_sync_once(pool, "cal")));
  EXPECT_EQ(q("SELECT is_sync FROM calendars WHERE id = 'cal'"), "1");
}

TEST_F(CalendarFolders, IdentityOfAFolder) {
  exec(pool, "UPDATE calendars SET is_shared = 1, owner_email = 'MAILTO:Boss@Corp.test' WHERE id = 'cal'");
  auto shared = run(storage::calendar_identity_email(pool, "cal", "acc"));
  ASSERT_TRUE(shared && *shared);
  EXPECT_EQ((**shared).identity_email, "boss@corp.test");
  EXPECT_EQ((**shared).account_email, "a@example.org");
  // An unknown folder falls back to the account's address, while an unknown account gives an empty
  // answer, not an error.
  auto missing_folder = run(storage::calendar_identity_email(pool, "nope", "acc"));
  ASSERT_TRUE(missing_folder && *missing_folder);
  EXPECT_EQ((**missing_folder).identity_email, "a@example.org");
  auto missing_account = run(storage::calendar_identity_email(pool, "cal", "nobody"));
  ASSERT_TRUE(missing_account);
  EXPECT_FALSE(*missing_account);
}

TEST(CalendarIdentityRules, Table) {
  struct Case {
    bool shared;
    std::optional<std::string> owner;
    const char* identity;
  };
  // An owner gives way to the account's address when it reads ou_, digits, _, digits, _, then a
  // tail before the @. The next four miss that by one point each and are kept: an empty tail, a
  // letter among the digits (1a), a further underscore in the tail (3_4), and no @.
  const Case cases[] = {
      {true, "ou_12_345_dev@corp.test", "me@corp.test"},
      {true, "ou_12_345_@corp.test", "ou_12_345_@corp.test"},
      {true, "ou_1a_2_x@corp.test", "ou_1a_2_x@corp.test"},
      {true, "ou_1_2_3_4@corp.test", "ou_1_2_3_4@corp.test"},
      {true, "ou_12_345_dev", "ou_12_345_dev"},
      {true, " Mailto: Other@Corp.test ", "other@corp.test"},
      {true, std::nullopt, "me@corp.test"},
      {true, "  ", "me@corp.test"},
      {false, "other@corp.test", "me@corp.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.owner.value_or("<none>"));
    EXPECT_EQ(storage::resolve_calendar_identity(c.shared, c.owner, " ME@corp.test").identity_email, c.identity);
  }
  EXPECT_EQ(storage::normalize_identity_email("  mAiLtO:  X@Y.org "), "x@y.org");
  // Without the colon there is no prefix to strip, so the text is only lowercased.
  EXPECT_EQ(storage::normalize_identity_email("mailtoX@Y.org"), "mailtox@y.org");
}

}  // namespace
}  // namespace brimlet::test
