// The settings store: scope grammar, dirty marks and tombstones, the size and quota limits, and clear_all.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../db/db_test_support.h"
#include "settings/repo.h"
#include "settings/scope.h"

namespace brimlet::settings {
namespace {

using Json = nlohmann::json;

// Covers the scope grammar, then SettingsRepo on a new migrated database for each test, and last
// the size of the settings window. The repo tests write through the repo and read the raw row back
// with SQL, since the dirty and deleted columns do not show in what get returns. Whether a key is
// synced decides both its dirty mark and whether removing it leaves a tombstone.
TEST(SettingsScope, Grammar) {
  for (const char* ok : {"app", "device", "ui:todo", "ui:todo_list", "account:7", "account:0a1",
                         "account:3f2c9a7e-1b2d-4c5e-8f90-123456789abc", "meta", "general"}) {
    EXPECT_TRUE(is_valid_scope(ok)) << ok;
  }
  // An account id made only of digits may not start with 0, so "0" and "007" fail, while "0a1"
  // above passes because it contains a letter.
  for (const char* bad : {"", "ui:", "ui:Todo", "ui:todo-list", "account:", "account:0", "account:007", "account:a_b",
                          "Device", "devices"}) {
    EXPECT_FALSE(is_valid_scope(bad)) << bad;
  }
  EXPECT_TRUE(is_synced_key("general", "dateFormat"));
  // Being synced is decided for each key: "locale" is left out although its neighbour in the same
  // scope is synced.
  EXPECT_FALSE(is_synced_key("general", "locale"));
  EXPECT_TRUE(is_synced("meta"));
  EXPECT_FALSE(is_synced("account:7"));
}

class SettingsRepoTest : public ::testing::Test {
 protected:
  void SetUp() override { pool = test::migrated_pool(dir.path()); }
  std::string row(const std::string& scope, const std::string& key) {
    return test::scalar(pool, "SELECT value || '|' || dirty || '|' || deleted FROM settings WHERE scope = '" + scope +
                                  "' AND key = '" + key + "'");
  }
  // Declared before the pool so that it is destroyed after it; the database is closed before its
  // directory goes.
  test::TempDir dir;
  db::pool::PoolHandle pool;
};

TEST_F(SettingsRepoTest, DirtyMarksTombstonesAndRevival) {
  SettingsRepo repo(pool);
  ASSERT_TRUE(test::run(repo.set("general", "dateFormat", Json("YYYY"))));
  ASSERT_TRUE(test::run(repo.set("general", "locale", Json("ja"))));
  ASSERT_TRUE(test::run(repo.set("device", "zoomLevel", Json{{"z", 1.5}, {"list", {1, 2}}})));
  EXPECT_EQ(row("general", "dateFormat"), "\"YYYY\"|1|0");
  EXPECT_EQ(row("general", "locale"), "\"ja\"|0|0");
  // The keys come back as "list" before "z" because nlohmann::json keeps object keys sorted,
  // whatever order they were written in.
  EXPECT_EQ(row("device", "zoomLevel"), "{\"list\":[1,2],\"z\":1.5}|0|0");

  ASSERT_TRUE(test::run(repo.remove("general", "dateFormat")));
  ASSERT_TRUE(test::run(repo.remove("general", "locale")));
  ASSERT_TRUE(test::run(repo.remove("device", "nothing-there")));
  // The removed synced key stays as a row with deleted set and the mark on, so the removal can
  // still be passed on. The unsynced one is deleted outright, and removing a missing key succeeds.
  EXPECT_EQ(row("general", "dateFormat"), "\"YYYY\"|1|1");
  EXPECT_EQ(row("general", "locale"), "<none>");
  auto got = test::run(repo.get("general", "dateFormat"));
  ASSERT_TRUE(got);
  // A tombstone reads as absent, not as an error.
  EXPECT_FALSE(*got);
  auto dirty = test::run(repo.get_all_dirty("general"));
  ASSERT_TRUE(dirty);
  ASSERT_EQ(dirty->size(), 1u);
  // For a tombstone the pair holds a null in place of the old value, and true for deleted.
  EXPECT_EQ(dirty->at("dateFormat"), std::make_pair(Json(nullptr), true));

  // A pull-side write with the mark off revives the key and clears the mark.
  ASSERT_TRUE(test::run(repo.set_with_sync_state("general", "dateFormat", Json("DD"), false)));
  EXPECT_EQ(row("general", "dateFormat"), "\"DD\"|0|0");
  auto all = test::run(repo.get_all("general"));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);

  auto invalid = test::run(repo.get("Device", "x"));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message, "error.settings.invalid_scope");
  EXPECT_EQ(invalid.error().detail, "no settings scope has that name");
}

TEST_F(SettingsRepoTest, ValueSizeAndScopeQuota) {
  SettingsRepo repo(pool);
  // A JSON string of n characters is n + 2 bytes of text.
  ASSERT_TRUE(test::run(repo.set("app", "big", Json(std::string(16382, 'x')))));
  // 16383 characters plus two quotes make 16385 bytes, one over the limit. The refused write must
  // leave the earlier value in place.
  auto too_big = test::run(repo.set("app", "big", Json(std::string(16383, 'x'))));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().code, error::ErrorCode::validation);
  EXPECT_EQ(too_big.error().message, "error.settings.value_too_large");
  EXPECT_EQ(too_big.error().detail, "the value takes 16385 bytes, a setting at most 16384");
  EXPECT_EQ(test::scalar(pool, "SELECT length(value) FROM settings WHERE key = 'big'"), "16384");

  // These 998 rows and "big" make 999 live keys. The tombstone added next is not counted, which
  // leaves room for exactly one more.
  test::exec(pool,
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 998) "
             "INSERT INTO settings (scope, key, value) SELECT 'app', 'k' || i, '1' FROM n");
  test::exec(pool, "INSERT INTO settings (scope, key, value, deleted, dirty) VALUES ('app', 'gone', '1', 1, 1)");
  ASSERT_TRUE(test::run(repo.set("app", "k999", Json(1))));  // the 1000th live key
  auto full = test::run(repo.set("app", "k1000", Json(1)));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message, "error.settings.scope_quota_exceeded");
  EXPECT_EQ(full.error().detail, "the scope holds its 1000 keys already");
  EXPECT_FALSE(test::run(repo.set("app", "gone", Json(1))));  // reviving a tombstone adds a live key
  EXPECT_TRUE(test::run(repo.set("app", "k5", Json(2))));     // overwriting never hits the quota
  // The quota is counted per scope, so a full "app" does not block "device".
  EXPECT_TRUE(test::run(repo.set("device", "other", Json(2))));
}

TEST_F(SettingsRepoTest, UnreadableValueAndClearAll) {
  SettingsRepo repo(pool);
  // Written with SQL because the repo stores only serialised JSON and could not produce this text.
  test::exec(pool, "INSERT INTO settings (scope, key, value) VALUES ('meta', 'settings_bootstrapped', 'not json')");
  auto broken = test::run(repo.get("meta", "settings_bootstrapped"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "error.settings.parse_failed");
  EXPECT_EQ(broken.error().detail, "a stored value could not be read") << "the parser's words stay in the log";
  EXPECT_FALSE(test::run(repo.is_bootstrapped()));
  // Overwriting works although the old value cannot be parsed, so a damaged row can be repaired by
  // a plain write.
  ASSERT_TRUE(test::run(repo.set_with_sync_state("meta", "settings_bootstrapped", Json(true), false)));
  EXPECT_TRUE(test::run(repo.is_bootstrapped()));

  ASSERT_TRUE(test::run(repo.set("general", "locale", Json("en"))));
  ASSERT_TRUE(test::run(repo.set("device", "launchAtLoginStartHidden", Json(true))));
  ASSERT_TRUE(test::run(repo.set("device", "theme", Json("dark"))));
  ASSERT_TRUE(test::run(repo.clear_all()));
  // Just these two keys outlive clear_all. The bootstrapped flag goes too, as does "theme",
  // although it shares its scope with a key that stays.
  EXPECT_EQ(test::scalar(pool, "SELECT group_concat(scope || '.' || key, ',') FROM (SELECT * FROM settings ORDER BY scope, key)"),
            "device.launchAtLoginStartHidden,general.locale");
}

}  // namespace
}  // namespace brimlet::settings

#include "settings/window_size.h"

namespace brimlet::settings {
namespace {

TEST(SettingsWindowSize, RememberedSizeWithinMinimumAndMonitor) {
  using J = nlohmann::json;
  // Both sides are below the minimum and are raised to it, 500 to 640 and 400 to 560.
  EXPECT_EQ(settings_window_size(J{{"width", 500}, {"height", 400}}, std::nullopt), (WindowSize{640, 560}));
  // The width is capped at the monitor's 1440, the height at 80 less than its 900, which gives
  // 820.
  EXPECT_EQ(settings_window_size(J{{"width", 3000}, {"height", 3000}}, WindowSize{1440, 900}), (WindowSize{1440, 820}));
  // Each side is judged on its own: the fractional width is kept, and only the unusable height
  // falls back to 880.
  EXPECT_EQ(settings_window_size(J{{"width", 1000.5}, {"height", "tall"}}, std::nullopt), (WindowSize{1000.5, 880}));
  // A string is not parsed for numbers; the height of 880 instead of 600 shows that both sides are
  // the defaults.
  EXPECT_EQ(settings_window_size(J("800x600"), std::nullopt), (WindowSize{800, 880}));
  EXPECT_EQ(settings_window_size(std::nullopt, std::nullopt), (WindowSize{800, 880}));
}

}  // namespace
}  // namespace brimlet::settings
