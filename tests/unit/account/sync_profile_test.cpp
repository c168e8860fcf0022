// The sync profile (user switch AND organisation policy per kind) and the Gmail provider check.
#include <gtest/gtest.h>

#include <optional>

#include "../db/db_test_support.h"
#include "account/sync_profile.h"

namespace brimlet::account::manager {
namespace {

// Reads the sync profile, the per-kind flags and the provider check from a freshly migrated
// database holding one main and one sub account. Tests edit the accounts rows for the user's
// switches and the app_configs row for the policy, then ask about the sub account. Closing the
// pool stands in for an unreadable database; it is not opened again, so that step comes last in a
// test.
class SyncProfile : public ::testing::Test {
 protected:
  void SetUp() override {
    pool = test::migrated_pool(dir.path());
    test::exec(pool,
               "INSERT INTO accounts (id, email, display_name, provider, is_main, created_at, updated_at) VALUES "
               "('main', 'boss@corp.test', 'B', 'quorvane', 1, 't', 't'), "
               "('sub', 'me@other.test', 'S', 'quorvane', 0, 't', 't')");
  }
  // The row belongs to the main account's address and has a fixed id, so a test that configures
  // repeatedly empties the table in between. The JSON is pasted between single quotes in the SQL
  // and must not contain one itself.
  void configure(const std::string& raw_json, int applied = 1) {
    test::exec(pool, "INSERT INTO app_configs (id, email, appconfig_id, is_applied, raw_json, fetched_at) VALUES "
                     "('cfg', 'boss@corp.test', 1, " + std::to_string(applied) + ", '" + raw_json + "', 't')");
  }
  // Declared before the pool, so the pool handle is destroyed before the directory that holds its
  // database.
  test::TempDir dir;
  db::pool::PoolHandle pool;
};

TEST(SkipReason, NamesWhoRefused) {
  // The first argument is the user's switch, the second the policy. When both refuse, the text
  // names both, joined by " + ".
  EXPECT_EQ(skip_reason_text(true, true), "허용");
  EXPECT_EQ(skip_reason_text(true, false), "관리자 정책 거부");
  EXPECT_EQ(skip_reason_text(false, true), "사용자 토글 off");
  EXPECT_EQ(skip_reason_text(false, false), "사용자 토글 off + 관리자 정책 거부");
}

// The policy is the main account's configuration whichever account asks, so every case asks for the sub account.
TEST_F(SyncProfile, EachKindNeedsItsSwitchAndItsPolicy) {
  struct Case {
    const char* name;
    const char* switches;                // SET clause for the sub account, or ""
    std::optional<std::string> config;   // the main account's configuration
    int applied;
    // Filled by position: mail, calendar, contacts, tasks.
    DomainSyncFlags expected;
    // Concerns mail alone, so a row that refuses only other kinds still expects the "allowed"
    // text.
    const char* mail_reason;
  };
  // A kind runs unless its switch is 0 or its policy says no. The texts "0" and "1" and the
  // boolean false decide, while the number 0 and null leave the kind allowed. In the row on
  // independent switches, the calendar falls to its switch, contacts fall to the policy, and tasks
  // stay on because 7 counts as on.
  const Case cases[] = {
      {"no configuration", "", std::nullopt, 1, {true, true, true, true}, "허용"},
      {"mail off and refused", "mail_sync_enabled = 0", R"({"AllowEmailSync": false})", 1, {false, true, true, true},
       "사용자 토글 off + 관리자 정책 거부"},
      {"texts decide, missing keys allow", "", R"({"AllowEmailSync": "0", "AllowCalendarSync": "true", "AllowContactsSync": "1"})",
       1, {false, true, true, true}, "관리자 정책 거부"},
      {"a non-boolean value is undecided", "", R"({"AllowEmailSync": 0, "AllowTasksSync": null})", 1,
       {true, true, true, true}, "허용"},
      {"contacts switch alone", "contact_sync_enabled = 0", std::nullopt, 1, {true, true, false, true}, "허용"},
      {"switches are independent", "calendar_sync_enabled = 0, todo_sync_enabled = 7", R"({"AllowContactsSync": false})", 1,
       {true, false, false, true}, "허용"},
      {"an unapplied configuration is not policy", "", R"({"AllowEmailSync": false})", 0, {true, true, true, true},
       "허용"},
      {"a configuration that is not an object", "", R"([false])", 1, {true, true, true, true}, "허용"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no configuration and every switch on; otherwise the policy of one row
    // would leak into the next, which may expect none.
    test::exec(pool, "DELETE FROM app_configs; UPDATE accounts SET mail_sync_enabled = 1, calendar_sync_enabled = 1, "
                     "contact_sync_enabled = 1, todo_sync_enabled = 1");
    if (*c.switches) test::exec(pool, std::string("UPDATE accounts SET ") + c.switches + " WHERE id = 'sub'");
    if (c.config) configure(*c.config, c.applied);
    auto flags = test::run(get_domain_sync_flags(pool, "sub"));
    EXPECT_EQ(flags.mail, c.expected.mail);
    EXPECT_EQ(flags.calendar, c.expected.calendar);
    EXPECT_EQ(flags.contacts, c.expected.contacts);
    EXPECT_EQ(flags.tasks, c.expected.tasks);
    // The mail-only query has to agree with the mail flag of the full set.
    EXPECT_EQ(test::run(is_mail_sync_enabled(pool, "sub")), c.expected.mail);
    auto profile = test::run(get_sync_profile(pool, "sub"));
    ASSERT_TRUE(profile);
    EXPECT_EQ(profile->email, "me@other.test");
    EXPECT_EQ(profile->provider, "quorvane");
    EXPECT_EQ(profile->skip_reason(SyncDomain::Mail), c.mail_reason);
  }
}

TEST_F(SyncProfile, AnUnreadableProfileLeansTowardsRunning) {
  // This policy refuses mail and tasks, so all-true flags for the unknown account show that the
  // fallback does not apply it.
  configure(R"({"AllowEmailSync": false, "AllowTasksSync": false})");
  EXPECT_FALSE(test::run(get_sync_profile(pool, "nope")));
  auto unknown = test::run(get_domain_sync_flags(pool, "nope"));
  EXPECT_TRUE(unknown.mail && unknown.calendar && unknown.contacts && unknown.tasks);

  pool->close();
  EXPECT_FALSE(test::run(get_sync_profile(pool, "sub")));
  auto unreadable = test::run(get_domain_sync_flags(pool, "sub"));
  EXPECT_TRUE(unreadable.mail && unreadable.calendar && unreadable.contacts && unreadable.tasks);
}

TEST_F(SyncProfile, OnlyTheExactProviderGmailIsGmail) {
  const std::pair<const char*, bool> cases[] = {{"gmail", true}, {"Gmail", false}, {"GMAIL", false},
                                                {"gmail ", false}, {"googlemail", false}, {"quorvane", false}};
  for (const auto& [provider, gmail] : cases) {
    SCOPED_TRACE(provider);
    test::exec(pool, std::string("UPDATE accounts SET provider = '") + provider + "' WHERE id = 'sub'");
    // Two layers: the outer value says whether the database could be read, the inner one whether
    // the account is Gmail. An account that does not exist is a successful "no".
    auto answer = test::run(try_is_gmail_account(pool, "sub"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, gmail);
    EXPECT_EQ(test::run(is_gmail_account(pool, "sub")), gmail);
  }
  auto missing = test::run(try_is_gmail_account(pool, "nope"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  // Every account is Gmail before the pool closes, so the final "no" can only come from the failed
  // read and not from the stored provider.
  test::exec(pool, "UPDATE accounts SET provider = 'gmail'");
  pool->close();
  EXPECT_FALSE(test::run(try_is_gmail_account(pool, "sub")));  // the database error is handed back
  EXPECT_FALSE(test::run(is_gmail_account(pool, "sub")));      // and counts as IMAP
}

}  // namespace
}  // namespace brimlet::account::manager
