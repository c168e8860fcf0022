// Keys moved to their new scopes once: a leftover source value yields to an existing target, tombstones go, and
// the passthrough slot is seeded once.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../db/db_test_support.h"
#include "settings/scope_fixup.h"

namespace brimlet::settings::scope_fixup {
namespace {

using Json = nlohmann::json;

// Runs the one-time moves of settings keys on a migrated temporary database and inspects the rows
// they leave. Each finished move is recorded by name in _data_fixups, and that record, not the
// state of the settings, decides whether it runs again. A move whose source cannot be read stays
// unrecorded.
TEST(ScopeFixup, MovesOnceAndSeedsThePassthroughSlot) {
  test::TempDir dir;
  auto pool = test::migrated_pool(dir.path());
  test::exec(pool,
             "INSERT INTO settings (scope, key, value) VALUES ('email', 'signatureForNew', '\"sig\"'),"
             "('email', 'signatureForReplyForward', '\"old\"'), ('account', 'signatureForReplyForward', '\"server\"'),"
             "('general', 'locale', '\"ja\"');"
             "INSERT INTO settings (scope, key, value, deleted, dirty) VALUES ('todo', 'lastAddedFolder', '\"f\"', 1, 1)");
  test::run(run_once(pool));
  // Each row is shown as scope.key=value/dirty. The moved signature is marked 1 so that it counts
  // as a local change, while the target that already existed keeps both its value and its 0.
  auto rows = test::scalar(pool, "SELECT group_concat(scope || '.' || key || '=' || value || '/' || dirty, ' ') FROM "
                                 "(SELECT * FROM settings ORDER BY scope, key)");
  EXPECT_EQ(rows,
            "account.signatureForNew=\"sig\"/1 account.signatureForReplyForward=\"server\"/0 general.locale=\"ja\"/0 "
            "meta.server_passthrough:general.locale=\"ja\"/0");
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM _data_fixups WHERE name LIKE '%_v1'"), "2");

  // A second start changes nothing, even with a new leftover and a changed locale.
  test::exec(pool, "INSERT INTO settings (scope, key, value) VALUES ('email', 'signatureForNew', '\"late\"');"
                   "UPDATE settings SET value = '\"en\"' WHERE scope = 'general'");
  test::run(run_once(pool));
  EXPECT_EQ(test::scalar(pool, "SELECT value FROM settings WHERE scope = 'meta'"), "\"ja\"");
  // The late leftover is still in its old scope, because the recorded move is not repeated.
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM settings WHERE scope = 'email'"), "1");
}

TEST(ScopeFixup, UnreadableSourceIsRetriedNextStart) {
  test::TempDir dir;
  auto pool = test::migrated_pool(dir.path());
  test::exec(pool, "INSERT INTO settings (scope, key, value) VALUES ('email', 'signatureForNew', 'broken')");
  test::run(run_once(pool));
  // Only the other move is recorded, so one bad value neither blocks it nor gets itself marked as
  // done.
  EXPECT_EQ(test::scalar(pool, "SELECT group_concat(name) FROM _data_fixups"), "todo_last_added_folder_scope_to_ui_v1");
  EXPECT_EQ(test::scalar(pool, "SELECT value FROM settings WHERE scope = 'email'"), "broken");
}

}  // namespace
}  // namespace brimlet::settings::scope_fixup
