// Favourites follow renamed and moved folders: canonical paths, the rename rule, and the stored list.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../db/db_test_support.h"
#include "settings/favorite_paths.h"

namespace brimlet::settings::favorite_paths {
namespace {

using Strings = std::vector<std::string>;

// Checks favourites at three levels: the canonical form of one path, the rename rule on a list,
// and the same rewrite on rows of a migrated temporary database. Paths are compared with "/" as
// separator and the leading inbox part in capitals, which "Inboxes" does not count as. The rewrite
// returns two layers: the outer one tells whether it ran, the inner one whether a list was
// changed.
TEST(FavoritePaths, CanonicalForm) {
  EXPECT_EQ(canonical_favorite_path("inbox.Work", "."), "INBOX/Work");
  EXPECT_EQ(canonical_favorite_path("A/B", ""), "A/B");
  EXPECT_EQ(canonical_favorite_path("Inboxes/x", "/"), "Inboxes/x");
  for (const char* bad : {"", "/A", "A//B", "A/"}) EXPECT_FALSE(canonical_favorite_path(bad, "/")) << bad;
}

TEST(FavoritePaths, RenameRule) {
  EXPECT_EQ(rename_favorite_entries({"INBOX/Projects", "INBOX/Projects/2024", "INBOX/ProjectsOld"}, "INBOX/Projects",
                                    "INBOX/Archive"),
            (Strings{"INBOX/Archive", "INBOX/Archive/2024", "INBOX/ProjectsOld"}));
  // "A" turns into "B/A", which the list already holds, so the two collapse into one entry.
  EXPECT_EQ(rename_favorite_entries({"A", "B/A"}, "A", "B/A"), (Strings{"B/A"}));
  // No value means there is nothing to store: no entry matches, both names are equal, or the old
  // name is empty.
  EXPECT_FALSE(rename_favorite_entries({"X"}, "A", "B"));
  EXPECT_FALSE(rename_favorite_entries({"A"}, "A", "A"));
  EXPECT_FALSE(rename_favorite_entries({"A"}, "", "B"));
}

TEST(FavoritePaths, MainAccountListIsRewrittenAndMarkedDirty) {
  test::TempDir dir;
  auto pool = test::migrated_pool(dir.path());
  test::exec(pool,
             "INSERT INTO accounts (id, email, display_name, is_main, created_at, updated_at) VALUES "
             "('main', 'm@x.test', 'M', 1, 't', 't'), ('sub', 's@x.test', 'S', 0, 't', 't');"
             "INSERT INTO settings (scope, key, value) VALUES ('email', 'favoriteMailboxes', '[\"INBOX/Work\",\"Sent\"]'),"
             "('account:sub', 'favoriteMailboxes', '[\"INBOX/Work\"]')");
  // The stored entry is "INBOX/Work", so this matches only once both names are brought to
  // canonical form.
  auto result = test::run(rewrite_in_db(pool, "main", "inbox.Work", "INBOX.Done", "."));
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result);
  EXPECT_EQ((*result)->target.scope(), "email");
  EXPECT_EQ(test::scalar(pool, "SELECT value || '/' || dirty FROM settings WHERE scope = 'email'"), "[\"INBOX/Done\",\"Sent\"]/1");
  // A sub account outside the sub-account synchronisation keeps no favourites here.
  auto sub = test::run(rewrite_in_db(pool, "sub", "INBOX/Work", "INBOX/Done", "/"));
  ASSERT_TRUE(sub);
  EXPECT_FALSE(*sub);
  // Names in modified UTF-7 are compared decoded: "&whjC4A-" is the server's form of "수신".
  test::exec(pool, "UPDATE settings SET value = '[\"수신/2024\"]' WHERE scope = 'email'");
  auto decoded = test::run(rewrite_in_db(pool, "main", "&whjC4A-", "Archive", "/"));
  ASSERT_TRUE(decoded);
  ASSERT_TRUE(*decoded);
  EXPECT_EQ((*decoded)->entries, (Strings{"Archive/2024"}));
  // Valid JSON that is not a list of strings counts as nothing to rewrite, not as a failure.
  test::exec(pool, "UPDATE settings SET value = '[1]' WHERE scope = 'email'");
  auto not_strings = test::run(rewrite_in_db(pool, "main", "Sent", "Out", "/"));
  ASSERT_TRUE(not_strings);
  EXPECT_FALSE(*not_strings);
}

}  // namespace
}  // namespace brimlet::settings::favorite_paths
