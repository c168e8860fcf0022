// The per-account sender name setting and the avatar URL write.
#include <gtest/gtest.h>

#include <optional>

#include "../db/db_test_support.h"
#include "account/manager.h"
#include "account/sender_name.h"

namespace brimlet::account {
namespace {

class SenderAndAvatar : public ::testing::Test {
 protected:
  void SetUp() override {
    pool = test::migrated_pool(dir.path());
    test::exec(pool, "INSERT INTO accounts (id, email, display_name, is_main, avatar_url, created_at, updated_at) VALUES "
                     "('main', 'boss@corp.test', 'B', 1, 'https://a/1.png', 't0', 't0'), "
                     "('sub', 'me@other.test', 'S', 0, NULL, 't0', 't0')");
  }
  void setting(const std::string& scope, const std::string& json) {
    test::exec(pool, "INSERT OR REPLACE INTO settings (scope, key, value) VALUES ('" + scope + "', 'accountSenderName', '" +
                         json + "')");
  }
  std::optional<std::string> sender(const std::string& id) { return test::run(sender_name::load_sender_name_setting(pool, id)); }
  test::TempDir dir;
  db::pool::PoolHandle pool;
};

TEST_F(SenderAndAvatar, SenderNameComesFromTheAccountsOwnScopeAndOnlyWhenVisible) {
  EXPECT_EQ(sender("main"), std::nullopt);
  const std::pair<const char*, std::optional<std::string>> values[] = {
      {R"("   ")", std::nullopt},         {R"("")", std::nullopt},         {"42", std::nullopt},
      {R"(["Kim"])", std::nullopt},       {R"("  Kim Lee  ")", "  Kim Lee  "}, {R"("\tX")", "\tX"}};
  for (const auto& [stored, expected] : values) {
    SCOPED_TRACE(stored);
    setting("account:sub", stored);
    EXPECT_EQ(sender("sub"), expected);
  }
  // The main account reads the plain "account" scope; neither sees the other's entry.
  setting("account:main", R"("Wrong")");
  EXPECT_EQ(sender("main"), std::nullopt);
  setting("account", R"("Boss Name")");
  EXPECT_EQ(sender("main"), "Boss Name");
  EXPECT_EQ(sender("sub"), "\tX");
  test::exec(pool, "UPDATE settings SET deleted = 1 WHERE scope = 'account'");  // a tombstone is no entry
  EXPECT_EQ(sender("main"), std::nullopt);

  // Without any main account every account reads its own "account:" scope.
  test::exec(pool, "UPDATE accounts SET is_main = 0");
  EXPECT_EQ(sender("main"), "Wrong");
  // An unreadable store is logged and the display name serves.
  pool->close();
  EXPECT_EQ(sender("sub"), std::nullopt);
}

TEST_F(SenderAndAvatar, AvatarWriteAnswersWhetherItChangedAndStampsOnlyThen) {
  auto updated_at = [&](const char* id) { return test::scalar(pool, std::string("SELECT updated_at FROM accounts WHERE id = '") + id + "'"); };
  auto same = test::run(manager::set_avatar_url(pool, "main", std::string("https://a/1.png")));
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  EXPECT_EQ(updated_at("main"), "t0");
  auto none = test::run(manager::set_avatar_url(pool, "sub", std::nullopt));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto changed = test::run(manager::set_avatar_url(pool, "main", std::string("https://a/2.png")));
  ASSERT_TRUE(changed && *changed);
  EXPECT_EQ(test::scalar(pool, "SELECT avatar_url FROM accounts WHERE id = 'main'"), "https://a/2.png");
  EXPECT_NE(updated_at("main"), "t0");
  auto cleared = test::run(manager::set_avatar_url(pool, "main", std::nullopt));
  ASSERT_TRUE(cleared && *cleared);
  EXPECT_EQ(test::scalar(pool, "SELECT avatar_url IS NULL FROM accounts WHERE id = 'main'"), "1");
  EXPECT_EQ(updated_at("sub"), "t0");

  // A missing account reads as "no URL", so a URL counts as a change although no row is written.
  auto missing = test::run(manager::set_avatar_url(pool, "nope", std::string("https://a/3.png")));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(*missing);

  pool->close();
  auto failed = test::run(manager::set_avatar_url(pool, "main", std::string("x")));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "error.account.get_failed");
}

}  // namespace
}  // namespace brimlet::account
