// What the calendar synchronisation writes to the store itself: rows the server no longer has removed as one set
// (never a row with unsent edits, a tombstone, a row of another calendar or one sharing its resource with another
// item's unanswered edit), the calendar row found under either spelling of its path, refreshed only from properties
// the server sent, and the sync switches made to follow a stored list of sync targets.
#include <gtest/gtest.h>

#include "../calendar/calendar_fixture.h"
#include "calendar/sync/collection_pull.h"
#include "calendar/sync/row_upkeep.h"
#include "calendar/sync/targets.h"
#include "rt/task.h"
#include "settings/sync_hooks.h"

namespace brimlet::test {
namespace {

namespace pull = calendar::sync::collection_pull;
namespace targets = calendar::sync::targets;

class PullRows : public CalendarStoreTest {
 protected:
  void add_events(const std::string& calendar, int first, int last, const std::string& extra_columns = "",
                  const std::string& extra_values = "") {
    exec(pool, "INSERT INTO events (id, calendar_id, account_id, uid, dtstart, created_at, updated_at" + extra_columns +
                   ") WITH RECURSIVE n(x) AS (SELECT " + std::to_string(first) + " UNION ALL SELECT x + 1 FROM n WHERE x < " +
                   std::to_string(last) + ") SELECT '" + calendar + "-' || x, '" + calendar + "', 'acc', 'u' || x, "
                   "'2024-03-01', 't', 't'" + extra_values + " FROM n");
  }
};

TEST_F(PullRows, StaleRowsGoAsOneSetPastTheVariableLimit) {
  exec(pool, "INSERT INTO calendars (id, account_id, name, url, created_at, updated_at) VALUES "
             "('other', 'acc', 'Other', '/dav/other/', 't', 't')");
  add_events("cal", 1, 40000);
  add_events("cal", 40001, 40001, ", dirty", ", 1");
  add_events("cal", 40002, 40002, ", deleted", ", 1");
  add_events("other", 1, 5);
  auto deleted = run(pull::delete_stale_rows(pool, "cal", "events", std::set<std::string>{"u7", "u40000"}, std::nullopt));
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(*deleted, 39998);
  EXPECT_EQ(q("SELECT group_concat(uid, ',') FROM (SELECT uid FROM events WHERE calendar_id = 'cal' ORDER BY uid)"),
            "u40000,u40001,u40002,u7");
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE calendar_id = 'other'"), "5");

  // A kind that was skipped or failed synced nothing, and so deletes nothing.
  auto none = run(pull::delete_stale_rows(pool, "cal", "events", std::nullopt, std::nullopt));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE calendar_id = 'cal'"), "4");
  EXPECT_FALSE(run(pull::delete_stale_rows(pool, "cal", "events; DROP TABLE events", std::set<std::string>{}, std::nullopt)));
}

// A row written after the pull read the server (created, or a push acknowledged meanwhile: clean either way) is
// newer than the listing that lacks it, and stays; one written before goes.
TEST_F(PullRows, ARowWrittenAfterThePullReadTheServerIsNotStale) {
  exec(pool, "INSERT INTO events (id, calendar_id, account_id, uid, dtstart, created_at, updated_at) VALUES "
             "('old', 'cal', 'acc', 'old', '2024-03-01', 't', '2027-01-01T00:00:04.5+00:00'), "
             "('new', 'cal', 'acc', 'new', '2024-03-01', 't', '2027-01-01T00:00:05.25+00:00')");
  auto deleted = run(pull::delete_stale_rows(pool, "cal", "events", std::set<std::string>{},
                                             std::string("2027-01-01T00:00:05+00:00")));
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(*deleted, 1);
  EXPECT_EQ(q("SELECT group_concat(uid) FROM events WHERE calendar_id = 'cal'"), "new");
}

// A clean row of ours dropped leaves its member's name and ETag behind, for the calendar it may have gone to; a row
// only read from the server leaves nothing, nor does a row kept for an unsent edit, which is not gone.
TEST_F(PullRows, AStaleRowOfOursLeavesItsMembersNameAndEtagBehind) {
  exec(pool, "INSERT INTO todos (id, calendar_id, account_id, uid, etag, url, dirty, last_push_at, created_at, "
             "updated_at) VALUES "
             "('gone', 'cal', 'acc', 'g', '\"r5\"', '/dav/cal/gone.ics', 0, 't', 't', 't'),"
             "('theirs', 'cal', 'acc', 'o', '\"r7\"', '/dav/cal/theirs.ics', 0, NULL, 't', 't'),"
             "('edited', 'cal', 'acc', 'e', '\"r6\"', '/dav/cal/edited.ics', 1, 't', 't', 't')");
  auto deleted = run(pull::delete_stale_rows(pool, "cal", "todos", std::set<std::string>{}, std::nullopt));
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(*deleted, 2);
  EXPECT_EQ(q("SELECT group_concat(account_id || ' ' || name || ' ' || etag) FROM departed_members"), "acc gone.ics \"r5\"");
}

// A clean row whose resource the listing no longer names waits while another item's edit at the same address has not
// been answered: that edit follows the resource where another client moved it and takes the row along. The calendar
// is then listed again whatever its version. Once that edit is answered, listed, or not an edit, the row goes.
TEST_F(PullRows, ARowWaitsForAnUnansweredEditOfItsResourceSharer) {
  struct Case {
    const char* name;
    const char* sharer_url;
    const char* sharer_status;  // SQL
    int sharer_deleted;
    bool sharer_listed;
    bool kept;
  };
  const Case cases[] = {
      {"edit on its way", "/dav/cal/shared.ics", "'pending'", 0, false, true},
      {"edit not sent yet", "/dav/cal/shared.ics", "NULL", 0, false, true},
      {"the same address spelled whole", "https://dav.example.org/dav/cal/shared.ics", "'pending'", 0, false, true},
      {"edit refused", "/dav/cal/shared.ics", "'failed'", 0, false, false},
      {"sharer still listed", "/dav/cal/shared.ics", "'pending'", 0, true, false},
      {"sharer's delete", "/dav/cal/shared.ics", "'pending'", 1, false, false},
      {"edit at another address", "/dav/cal/elsewhere.ics", "'pending'", 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec(pool, "DELETE FROM events");
    exec(pool, "UPDATE calendars SET unlisted_writes = 0");
    exec(pool, std::string("INSERT INTO events (id, calendar_id, account_id, uid, dtstart, etag, url, dirty, deleted, "
                           "push_status, created_at, updated_at) VALUES "
                           "('other', 'cal', 'acc', 'o', '2024-03-01', '\"r5\"', '/dav/cal/shared.ics', 0, 0, 'ok', 't', "
                           "'t'), ('edited', 'cal', 'acc', 'e', '2024-03-01', '\"r5\"', '") +
                   c.sharer_url + "', 1, " + std::to_string(c.sharer_deleted) + ", " + c.sharer_status + ", 't', 't')");
    std::set<std::string> listed;
    if (c.sharer_listed) listed.insert("e");
    auto deleted = run(pull::delete_stale_rows(pool, "cal", "events", listed, std::nullopt));
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE id = 'other'"), c.kept ? "1" : "0");
    EXPECT_EQ(q("SELECT unlisted_writes > 0 FROM calendars WHERE id = 'cal'"), c.kept ? "1" : "0");
  }
}

TEST_F(PullRows, TheRowUnderTheExactPathWinsOverTheOtherSpelling) {
  auto found = run(pull::load_local_calendar_state(pool, "acc", "/dav/cal"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "cal");
  exec(pool, "INSERT INTO calendars (id, account_id, name, url, ctag, calendar_type, created_at, updated_at) VALUES "
             "('cal2', 'acc', 'Work', '/dav/cal', 'c2', 'event', 't', 't')");
  found = run(pull::load_local_calendar_state(pool, "acc", "/dav/cal"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "cal2");
  EXPECT_EQ(found->ctag, "c2");
  EXPECT_EQ(found->calendar_type, "event");
  EXPECT_EQ(run(pull::load_local_calendar_state(pool, "acc", "/dav/cal/"))->id, "cal");
  EXPECT_FALSE(run(pull::load_local_calendar_state(pool, "gacc", "/dav/cal/")));
}

TEST_F(PullRows, ARefreshWritesOnlyWhatTheServerSent) {
  exec(pool, "UPDATE calendars SET color = '#111111', owner_email = 'old@example.org', access_level = 'owner', "
             "ctag = 'keep', is_sync = 0 WHERE id = 'cal'");
  caldav::client::DavCollection unknown;
  unknown.name = "Renamed";
  unknown.href = "/dav/cal/";
  auto id = run(pull::ensure_calendar_row(std::string("cal"), pool, "acc", "/dav/cal/", "event", unknown));
  ASSERT_TRUE(id);
  EXPECT_EQ(q("SELECT name || ' ' || color || ' ' || owner_email || ' ' || access_level || ' ' || ctag || ' ' || "
              "is_sync || ' ' || calendar_type FROM calendars WHERE id = 'cal'"),
            "Work #111111 old@example.org owner keep 0 mixed");

  caldav::client::DavCollection known = unknown;
  known.props_known = true;
  known.displayname = "Shown";
  known.shared = true;
  known.read_only = true;
  ASSERT_TRUE(run(pull::ensure_calendar_row(std::string("cal"), pool, "acc", "/dav/cal/", "event", known)));
  EXPECT_EQ(q("SELECT name || ' ' || color || ' ' || is_shared || ' ' || access_level || ' ' || ctag FROM calendars "
              "WHERE id = 'cal'"),
            "Shown #111111 1 read-only keep");

  // A new row starts unsynced, without a ctag, in the default colour.
  auto fresh = run(pull::ensure_calendar_row(std::nullopt, pool, "acc", "/dav/new/", "todo", unknown));
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(q("SELECT is_sync || ' ' || COALESCE(ctag, '-') || ' ' || color || ' ' || calendar_type FROM calendars "
              "WHERE id = '" + *fresh + "'"),
            "0 - #3B82F6 todo");
}

TEST_F(PullRows, AStoredListDecidesTheSyncSwitchesAndAMissingOneWaitsForTheFirstPull) {
  exec(pool, "UPDATE accounts SET is_main = 1 WHERE id = 'acc'");
  exec(pool, "UPDATE calendars SET is_sync = 0, ctag = 'old', calendar_type = 'event' WHERE id = 'cal'");
  exec(pool, "INSERT INTO calendars (id, account_id, name, url, is_sync, ctag, calendar_type, created_at, updated_at) "
             "VALUES ('off', 'acc', 'Off', '/dav/off/', 1, 'c', 'mixed', 't', 't'),"
             "('sub', 'acc', 'Feed', '/dav/feed/', 1, 'c', 'subscription', 't', 't'),"
             "('task', 'acc', 'Tasks', '/dav/tasks/', 1, 'c', 'todo', 't', 't')");
  // Folders kept for items that never reached the server: no list names them, and none switches them off.
  exec(pool, "INSERT INTO calendars (id, account_id, name, url, is_sync, ctag, calendar_type, access_level, created_at, "
             "updated_at) VALUES ('gone', 'acc', 'Gone', '/dav/gone/', 1, 'c', 'mixed', 'removed', 't', 't'),"
             "('gonetask', 'acc', 'Gone tasks', '/dav/gonetasks/', 1, 'c', 'todo', 'removed', 't', 't')");
  exec(pool, "INSERT INTO settings (scope, key, value, updated_at) VALUES ('calendar', 'calendarSyncTargets', "
             "'[\"https://elsewhere.test/dav/cal\"]', 't')");
  auto done = run(targets::reconcile_sync_targets(pool, "acc"));
  ASSERT_TRUE(done) << done.error();
  EXPECT_FALSE(*done);
  EXPECT_EQ(q("SELECT group_concat(id || '=' || is_sync || ':' || COALESCE(ctag, '-'), ' ') FROM "
              "(SELECT * FROM calendars WHERE account_id = 'acc' ORDER BY id)"),
            "cal=1:- gone=1:c gonetask=1:c off=0:c sub=1:c task=1:c");
  EXPECT_EQ(q("SELECT COUNT(*) FROM settings WHERE key = 'todoSyncTargets'"), "0");

  // Once the first settings pull has happened, a missing list is seeded from the switches.
  exec(pool, "INSERT INTO settings (scope, key, value, updated_at) VALUES ('meta', 'settings_bootstrapped', 'true', 't')");
  done = run(targets::reconcile_sync_targets(pool, "acc"));
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(*done);
  EXPECT_EQ(q("SELECT value FROM settings WHERE scope = 'todo' AND key = 'todoSyncTargets'"), "[\"/dav/tasks/\"]");
  EXPECT_TRUE(run(targets::is_listed_in_sync_targets_for_type(pool, "acc", "todo", "https://x.test/dav/tasks")));
  EXPECT_FALSE(run(targets::is_listed_in_sync_targets_for_type(pool, "acc", "event", "/dav/tasks/")));

  // Adding a collection writes its path once.
  auto added = run(targets::add_url_to_sync_targets(pool, "acc", "mixed", "https://h.test/dav/off/"));
  ASSERT_TRUE(added) << added.error();
  EXPECT_TRUE(*added);
  added = run(targets::add_url_to_sync_targets(pool, "acc", "event", "/dav/off"));
  ASSERT_TRUE(added);
  EXPECT_FALSE(*added);
  EXPECT_EQ(q("SELECT value FROM settings WHERE scope = 'calendar' AND key = 'calendarSyncTargets'"),
            "[\"/dav/cal\",\"/dav/off/\"]");
}

TEST_F(PullRows, ASubAccountKeepsItsListsInItsOwnScopeSeededFromItsSwitches) {
  exec(pool, "UPDATE accounts SET is_main = 1 WHERE id = 'gacc'");
  exec(pool, "UPDATE accounts SET provider = 'quorvane' WHERE id = 'acc'");
  exec(pool, "INSERT INTO settings (scope, key, value, updated_at) VALUES ('account:acc', 'registerIdentity', "
             "'\"self\"', 't')");
  exec(pool, "UPDATE calendars SET is_sync = 1, calendar_type = 'event' WHERE id = 'cal'");
  // Until the sub account's first settings pull, nothing is backfilled.
  auto done = run(targets::reconcile_sync_targets(pool, "acc"));
  ASSERT_TRUE(done) << done.error();
  EXPECT_FALSE(*done);
  EXPECT_EQ(q("SELECT COUNT(*) FROM settings WHERE key LIKE '%SyncTargets'"), "0");
  // Adding to a list the account never stored seeds it from the switches first.
  auto added = run(targets::add_url_to_sync_targets(pool, "acc", "event", "https://h.test/dav/new/"));
  ASSERT_TRUE(added) << added.error();
  EXPECT_TRUE(*added);
  EXPECT_EQ(q("SELECT value FROM settings WHERE scope = 'account:acc' AND key = 'calendarSyncTargets'"),
            "[\"/dav/cal/\",\"/dav/new/\"]");
  exec(pool, "INSERT INTO settings (scope, key, value, updated_at) VALUES ('account:acc', 'subSyncTargetsPulled', "
             "'true', 't')");
  done = run(targets::reconcile_sync_targets(pool, "acc"));
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(*done);
  EXPECT_EQ(q("SELECT value FROM settings WHERE scope = 'account:acc' AND key = 'todoSyncTargets'"), "[]");
  EXPECT_EQ(q("SELECT COUNT(*) FROM settings WHERE scope IN ('calendar', 'todo')"), "0");
}

TEST_F(PullRows, AChangedListIsPushedByTheSettingsSyncOfItsAccount) {
  exec(pool, "UPDATE accounts SET is_main = 1 WHERE id = 'acc'");
  // A suite account of its own identity takes part in the sub-account settings sync.
  exec(pool, "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES "
             "('sub', 's@example.org', 'S', 'quorvane', 't', 't')");
  exec(pool, "INSERT INTO settings (scope, key, value, updated_at) VALUES ('account:sub', 'registerIdentity', "
             "'\"self\"', 't')");
  std::vector<std::string> pushes;
  settings::sync_hooks::Hooks hooks;
  hooks.queue_push_for_main = [&pushes](const std::string& id, const std::string& context) {
    pushes.push_back("main " + id + " " + context);
  };
  hooks.queue_sub_push = [&pushes](const std::string& id, const std::string& context, std::vector<std::string> keys) {
    std::string joined;
    for (const auto& k : keys) joined += (joined.empty() ? "" : ",") + k;
    pushes.push_back("sub " + id + " " + context + " " + joined);
  };
  settings::sync_hooks::install(hooks);
  run(targets::queue_sync_targets_push_for(pool, "acc", "scheduler/calendar-sync-targets", {}));
  run(targets::queue_sync_targets_push_for(pool, "sub", "scheduler/calendar-sync-targets", {}));
  run(targets::queue_sync_targets_push_for(pool, "gacc", "scheduler/calendar-sync-targets", {}));
  run(targets::queue_sync_targets_push_for(pool, "nobody", "scheduler/calendar-sync-targets", {}));
  settings::sync_hooks::install({});
  EXPECT_EQ(pushes, (std::vector<std::string>{
                        "main acc scheduler/calendar-sync-targets",
                        "sub sub scheduler/calendar-sync-targets calendarSyncTargets,todoSyncTargets"}));
}

TEST_F(PullRows, RemovingACollectionDropsEverySpellingOfItAndStoresTheRestAsPaths) {
  exec(pool, "UPDATE accounts SET is_main = 1 WHERE id = 'acc'");
  const auto stored = [this](const std::string& scope, const std::string& key) {
    return q("SELECT value FROM settings WHERE scope = '" + scope + "' AND key = '" + key + "'");
  };
  // The main account never seeds: with no list, removing stores an empty one.
  auto removed = run(targets::remove_url_from_sync_targets(pool, "acc", "todo", "/dav/tasks/"));
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(*removed);
  EXPECT_EQ(stored("todo", "todoSyncTargets"), "[]");

  exec(pool, "INSERT INTO settings (scope, key, value, updated_at) VALUES ('calendar', 'calendarSyncTargets', "
             "'[\"https://h.test/dav/cal\",\"/dav/keep/\",\" /dav/cal/?x=1\",\"https://h.test/dav/keep\",\"/dav/CAL/\"]', 't')");
  removed = run(targets::remove_url_from_sync_targets(pool, "acc", "mixed", "https://other.test/dav/cal/"));
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(*removed);
  EXPECT_EQ(stored("calendar", "calendarSyncTargets"), "[\"/dav/keep/\",\"/dav/CAL/\"]");
  EXPECT_FALSE(run(targets::is_listed_in_sync_targets_for_type(pool, "acc", "event", "/dav/cal/")));

  // Nothing of it listed: the list is still written back; a type without a list and an account without a location
  // are skipped.
  removed = run(targets::remove_url_from_sync_targets(pool, "acc", "event", "/dav/absent/"));
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  for (const auto& [account, type] : std::vector<std::pair<std::string, std::string>>{{"acc", "subscription"},
                                                                                      {"gacc", "event"}}) {
    removed = run(targets::remove_url_from_sync_targets(pool, account, type, "/dav/keep/"));
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_FALSE(*removed) << account << " " << type;
  }
  EXPECT_EQ(stored("calendar", "calendarSyncTargets"), "[\"/dav/keep/\",\"/dav/CAL/\"]");
}

TEST_F(PullRows, ASubAccountsRemoveSeedsItsListFromItsSwitchesFirst) {
  exec(pool, "UPDATE accounts SET is_main = 1 WHERE id = 'gacc'");
  exec(pool, "UPDATE accounts SET provider = 'quorvane' WHERE id = 'acc'");
  exec(pool, "INSERT INTO settings (scope, key, value, updated_at) VALUES ('account:acc', 'registerIdentity', "
             "'\"self\"', 't')");
  exec(pool, "UPDATE calendars SET is_sync = 1, calendar_type = 'event' WHERE id = 'cal'");
  exec(pool, "INSERT INTO calendars (id, account_id, name, url, is_sync, calendar_type, created_at, updated_at) VALUES "
             "('home', 'acc', 'Home', '/dav/home/', 1, 'mixed', 't', 't')");
  auto removed = run(targets::remove_url_from_sync_targets(pool, "acc", "event", "https://h.test/dav/cal"));
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(*removed);
  EXPECT_EQ(q("SELECT value FROM settings WHERE scope = 'account:acc' AND key = 'calendarSyncTargets'"),
            "[\"/dav/home/\"]");
  EXPECT_EQ(q("SELECT COUNT(*) FROM settings WHERE scope IN ('calendar', 'todo')"), "0");
}

}  // namespace
}  // namespace brimlet::test
