// Updating, deleting and choosing the default account.
#include <gtest/gtest.h>

#include "../db/db_test_support.h"
#include "account/credential.h"
#include "account/manager.h"

namespace brimlet::account {
namespace {

class AccountChanges : public ::testing::Test {
 protected:
  void SetUp() override {
    credential::testing::reset_key_for_tests(std::string("machine-one"));
    pool = test::migrated_pool(dir.path());
    main_id = create("boss@x.test", true);
    sub_id = create("sub@y.test", false);
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; a failed
  // creation yields an empty id, and the test goes on.
  std::string create(const std::string& email, bool main) {
    models::CreateAccountRequest r{email, "N", "imap.h", 993, "tls", "u", "imap-pw", "smtp.h", 465, "tls", "u", "smtp-pw"};
    auto made = test::run(manager::add_account_internal(pool, r, main));
    EXPECT_TRUE(made) << made.error();
    return made ? made->id : "";
  }
  // A failing ASSERT leaves only this helper, not the test that called it.
  void exec(const std::string& sql) {
    auto conn = test::run(pool->acquire());
    auto done = conn->get().exec(sql);
    ASSERT_TRUE(done) << done.error().text();
  }
  std::string scalar(const std::string& sql) { return test::scalar(pool, sql); }
  test::TempDir dir;
  db::pool::PoolHandle pool;
  std::string main_id, sub_id;
};

TEST_F(AccountChanges, UpdateWritesPresentFieldsAndReportsWhatTouchesSessions) {
  models::UpdateAccountRequest r;
  // A request with no field set is a success that changes nothing and raises none of the flags.
  auto nothing = test::run(manager::update_account(pool, sub_id, r));
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->imap_server_changed || nothing->imap_password_changed || nothing->smtp_password_changed);

  r.display_name = "Renamed";
  r.mail_sync_enabled = false;
  r.imap_port = 143;
  r.imap_security = "starttls";
  r.imap_password = "";  // empty counts as absent
  r.smtp_password = "new-smtp";
  auto out = test::run(manager::update_account(pool, sub_id, r));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->account.display_name, "Renamed");
  EXPECT_FALSE(out->account.mail_sync_enabled);
  EXPECT_EQ(out->account.imap->port, 143);
  EXPECT_EQ(out->account.imap->security, "starttls");
  EXPECT_EQ(out->account.imap->host, "imap.h");
  // A new port or security mode is enough to raise this flag, even though the host stays the same.
  EXPECT_TRUE(out->imap_server_changed);
  EXPECT_FALSE(out->imap_password_changed);
  EXPECT_TRUE(out->smtp_password_changed);
  // Without this the passwords could be answered from the cache; now they come from the table,
  // which shows that the new SMTP password was written and that the empty IMAP one left "imap-pw"
  // in place.
  credential::testing::clear_cache_for_tests();
  EXPECT_EQ(test::run(credential::get_password_db(pool, sub_id, "smtp")).value_or("?"), "new-smtp");
  EXPECT_EQ(test::run(credential::get_password_db(pool, sub_id, "imap")).value_or("?"), "imap-pw");
}

TEST_F(AccountChanges, UpdateStopsAtTheFailingFieldAndKeepsEarlierOnes) {
  models::UpdateAccountRequest r;
  r.email = "BOSS@x.test";  // taken by the main account, whatever the case
  auto dup = test::run(manager::update_account(pool, sub_id, r));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "error.account.update_failed");

  // Makes only the write of color fail. The display name is written before it and stays "First",
  // so an update is not undone as a whole when a later field fails.
  exec("CREATE TRIGGER refuse_color BEFORE UPDATE OF color ON accounts BEGIN SELECT RAISE(ABORT, 'no'); END");
  models::UpdateAccountRequest partial;
  partial.display_name = "First";
  partial.color = "#fff";
  ASSERT_FALSE(test::run(manager::update_account(pool, sub_id, partial)));
  EXPECT_EQ(scalar("SELECT display_name FROM accounts WHERE id = '" + sub_id + "'"), "First");

  models::UpdateAccountRequest unknown;
  unknown.display_name = "x";
  auto missing = test::run(manager::update_account(pool, "nope", unknown));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), error::IpcError::not_found("error.account.not_found"));
}

// The host check runs before the first statement: nothing of such a request is written, not even the fields
// that come before the servers.
TEST_F(AccountChanges, UpdateRefusesEmptyHostsAndHostsWithControlCharactersBeforeWritingAnything) {
  // The explicit length 7 keeps the zero byte and the "x" after it; built from the plain literal,
  // the string would end after five characters and hold no control character.
  for (const std::string& host : {std::string(), std::string("127.1\0x", 7), std::string("\timap.h")}) {
    for (const bool imap : {true, false}) {
      models::UpdateAccountRequest r;
      // Two valid changes ride along as witnesses: had anything been written before the refusal,
      // the name would no longer be "N" or the IMAP port no longer 993.
      r.display_name = "Changed";
      r.imap_port = 143;
      (imap ? r.imap_host : r.smtp_host) = host;
      auto refused = test::run(manager::update_account(pool, sub_id, r));
      ASSERT_FALSE(refused);
      // The detail names the field at fault, so the same bad host gives a different error for each
      // server.
      EXPECT_EQ(refused.error(), error::IpcError::validation_with_detail("error.validation.invalid_host",
                                                                         imap ? "imap_host" : "smtp_host"));
    }
  }
  EXPECT_EQ(scalar("SELECT display_name FROM accounts WHERE id = '" + sub_id + "'"), "N");
  EXPECT_EQ(scalar("SELECT group_concat(server_type || '=' || host || ':' || port, ' ') FROM server_configs WHERE "
                   "account_id = '" + sub_id + "'"),
            "imap=imap.h:993 smtp=smtp.h:465");
}

TEST_F(AccountChanges, SetDefaultMovesTheSingleMark) {
  ASSERT_TRUE(test::run(manager::set_default_account(pool, sub_id)));
  // group_concat would list two ids if the old mark had stayed, so equality with one id also
  // proves that it is the only one.
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM accounts WHERE is_default = 1"), sub_id);
  auto unknown = test::run(manager::set_default_account(pool, "nope"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), error::IpcError::not_found("error.account.not_found"));
  // An unknown id must not clear the present mark on its way to the error; otherwise no account
  // would be the default.
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM accounts WHERE is_default = 1"), sub_id);
}

TEST_F(AccountChanges, DeleteRemovesRowsConfigsAndCacheAndReassignsTheDefault) {
  // The account to be deleted is made the default first, so that its deletion has to pass the mark
  // on to the remaining account.
  ASSERT_TRUE(test::run(manager::set_default_account(pool, sub_id)));
  exec("INSERT INTO settings (scope, key, value, updated_at) VALUES ('account:" + sub_id + "', 'k', '1', 't'), "
       "('general', 'dateFormat', '1', 't')");
  exec("INSERT INTO app_configs (id, email, appconfig_id, is_applied, raw_json, fetched_at) VALUES "
       "('c', 'SUB@y.test', 1, 1, '{}', 't')");
  // Creating the account has already filled the cache; without this check the later expectations
  // of an empty cache could pass for nothing.
  ASSERT_TRUE(credential::is_cached(sub_id, "imap"));
  ASSERT_TRUE(test::run(manager::delete_account(pool, sub_id)));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM accounts WHERE id = '" + sub_id + "'"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM credentials WHERE account_id = '" + sub_id + "'"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM server_configs WHERE account_id = '" + sub_id + "'"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM settings WHERE scope = 'account:" + sub_id + "'"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM settings WHERE scope = 'general'"), "1");  // a sub account's deletion
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM app_configs"), "0");
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM accounts WHERE is_default = 1"), main_id);
  EXPECT_FALSE(credential::is_cached(sub_id, "imap"));
  EXPECT_FALSE(credential::is_cached(sub_id, "smtp"));
  // Deleting an unknown id succeeds, unlike updating it or making it the default, which answer
  // not_found.
  EXPECT_TRUE(test::run(manager::delete_account(pool, "nope")));
}

TEST_F(AccountChanges, DeletingTheMainAccountClearsSyncedScopesButLocaleAndDevice) {
  // One row for each case: of the general scope only locale survives, the meta scope is emptied
  // and the device scope is left alone. Deleting a sub account, by contrast, keeps general
  // settings.
  exec("INSERT INTO settings (scope, key, value, updated_at) VALUES ('general', 'locale', '1', 't'), "
       "('general', 'dateFormat', '1', 't'), ('meta', 'm', '1', 't'), ('device', 'd', '1', 't')");
  ASSERT_TRUE(test::run(manager::delete_account(pool, main_id)));
  EXPECT_EQ(scalar("SELECT group_concat(scope || '.' || key) FROM (SELECT * FROM settings ORDER BY scope)"), "device.d,general.locale");
}

TEST_F(AccountChanges, AFailedDeletionLeavesEverything) {
  exec("INSERT INTO settings (scope, key, value, updated_at) VALUES ('account:" + sub_id + "', 'k', '1', 't')");
  // The trigger refuses the removal of the account row itself. The account's settings must still
  // be there afterwards, whether their deletion would come before or after that step.
  exec("CREATE TRIGGER refuse_delete BEFORE DELETE ON accounts BEGIN SELECT RAISE(ABORT, 'no'); END");
  auto failed = test::run(manager::delete_account(pool, sub_id));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "error.account.delete_failed");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM settings WHERE scope = 'account:" + sub_id + "'"), "1");
}

}  // namespace
}  // namespace brimlet::account
