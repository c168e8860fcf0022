// Wiping an account's data: what goes, what survives (the account, its servers and credentials, registration
// settings, local signatures, other accounts' rows, and the organisation tables unless it is the main account),
// and that a failing step leaves everything as it was.
#include <gtest/gtest.h>

#include <map>

#include "../db/db_test_support.h"
#include "account/credential.h"
#include "account/manager.h"
#include "account/reset.h"

namespace brimlet::account {
namespace {

// Checks that wiping one account removes its data and nothing else, and does so completely or not
// at all. SetUp creates a main and a sub account through the manager, gives both the same set of
// rows, and adds one row to each organisation table. A test takes row counts before and after
// wipe_account_data and compares whole maps, so a change in a counted table of the other account
// shows as well. The last test makes one delete fail and expects the counts to be unchanged.
class AccountReset : public ::testing::Test {
 protected:
  void SetUp() override {
    credential::testing::reset_key_for_tests(std::string("machine-one"));
    pool = test::migrated_pool(dir.path());
    // Both accounts must exist before seeding, since the seeded rows carry their ids and the
    // counts expect the server and credential rows that creation writes.
    main_id = create("boss@x.test", true);
    sub_id = create("sub@y.test", false);
    seed(main_id);
    seed(sub_id);
    // One row per organisation table, so the summary string starts as "11111". The general setting
    // belongs to no account and must outlive a wipe.
    test::exec(pool, "INSERT INTO orgchart_departments (id, name) VALUES ('d', 'D');"
                     "INSERT INTO orgchart_users (id, account) VALUES ('u', 'boss');"
                     "INSERT INTO orgchart_job_titles (id, name) VALUES (1, 'T');"
                     "INSERT INTO shared_contacts (id, raw_json) VALUES ('sc', '{}');"
                     "INSERT INTO shared_contact_categories (id, name) VALUES (1, 'C');"
                     "INSERT INTO settings (scope, key, value) VALUES ('general', 'locale', '\"ko\"')");
  }
  // Returns a value, so the fatal ASSERT macros cannot be used here. A failed creation is recorded
  // and gives an empty id, with which the test carries on.
  std::string create(const std::string& email, bool main) {
    models::CreateAccountRequest r{email, "N", "imap.h", 993, "tls", "u", "imap-pw", "smtp.h", 465, "tls", "u", "smtp-pw"};
    auto made = test::run(manager::add_account_internal(pool, r, main));
    EXPECT_TRUE(made) << made.error();
    return made ? made->id : "";
  }
  // One row of each kind of the account's data, with a dependant reached only by cascade or by the search index.
  void seed(const std::string& a) {
    // Prefixes each row id with the account id: for an account "7", q("m") yields '7m'. The two
    // accounts can so hold the same rows without clashing ids, and counts can find rows by the
    // same rule.
    auto q = [&](const std::string& s) { return "'" + a + s + "'"; };
    const std::string acc = "'" + a + "'";
    // Parents come before the rows that refer to them: folder and message, then body, calendar
    // before event, address book before contact. The search index row is copied from the content
    // row under the same rowid, so the content row must be inserted first.
    test::exec(pool,
               "INSERT INTO folders (id, account_id, name, full_path, created_at, updated_at) VALUES (" + q("f") + ", " + acc +
                   ", 'INBOX', 'INBOX', 't', 't');"
                   "INSERT INTO messages (id, account_id, thread_id, subject, created_at, updated_at) VALUES (" + q("m") + ", " +
                   acc + ", 't', 's', 't', 't');"
                   "INSERT INTO message_bodies (id, message_id, created_at) VALUES (" + q("b") + ", " + q("m") + ", 't');"
                   "INSERT INTO messages_fts_content (message_id, subject) VALUES (" + q("m") + ", 'hello');"
                   "INSERT INTO messages_fts (rowid, subject, from_addr, to_addr, cc_addr, bcc_addr, body_text) SELECT rowid, "
                   "subject, from_addr, to_addr, cc_addr, bcc_addr, body_text FROM messages_fts_content WHERE message_id = " +
                   q("m") + ";"
                   "INSERT INTO mail_pending_ops (account_id, folder_id, op_kind, payload) VALUES (" + acc + ", " + q("f") +
                   ", 'flag', '{}');"
                   "INSERT INTO calendars (id, account_id, name, url, created_at, updated_at) VALUES (" + q("c") + ", " + acc +
                   ", 'C', 'u', 't', 't');"
                   "INSERT INTO events (id, calendar_id, account_id, uid, dtstart, created_at, updated_at) VALUES (" + q("e") +
                   ", " + q("c") + ", " + acc + ", 'uid', 't', 't', 't');"
                   "INSERT INTO address_books (id, account_id, name, url, created_at, updated_at) VALUES (" + q("ab") + ", " +
                   acc + ", 'A', 'u', 't', 't');"
                   "INSERT INTO raw_contacts (id, address_book_id, account_id, uid, created_at, updated_at) VALUES (" + q("rc") +
                   ", " + q("ab") + ", " + acc + ", 'uid', 't', 't');"
                   "INSERT INTO contacts_fts (raw_contact_id, name) VALUES (" + q("rc") + ", 'Kim');"
                   "INSERT INTO suggest_contacts (id, account_id, email, last_used_at, created_at) VALUES (" + q("sg") + ", " +
                   acc + ", 'x@y', 't', 't');"
                   "INSERT INTO signatures (id, account_id, signature_id, title, html_content, source, updated_at) VALUES (" +
                   q("sl") + ", " + acc + ", 'l', 'L', '', 'local', 't'), (" + q("ss") + ", " + acc + ", 's', 'S', '', 'server', 't');"
                   "INSERT INTO settings (scope, key, value) VALUES ('account:" + a + "', 'registerStatus', '1'), ('account:" + a +
                   "', 'oauthIdp', '1'), ('account:" + a + "', 'connection_digest', '1'), ('account:" + a +
                   "', 'registerIdentity', '1'), ('account:" + a + "', 'accountSenderName', '\"N\"'), ('account:" + a +
                   "', 'onboardingPending', 'false')");
  }
  // Row counts of the account's data, and of what must survive.
  std::map<std::string, std::string> counts(const std::string& a) {
    const std::string w = " WHERE account_id = '" + a + "'";
    // Bodies and search rows are looked up by their prefixed ids rather than by account_id. Both
    // accounts index the word 'hello', so the index query also narrows by rowid to this account's
    // message. Signatures and settings list names instead of a count, to show which ones survive;
    // the inner ORDER BY gives the settings a stable order.
    const std::map<std::string, std::string> queries = {
        {"folders", "SELECT COUNT(*) FROM folders" + w},
        {"messages", "SELECT COUNT(*) FROM messages" + w},
        {"bodies", "SELECT COUNT(*) FROM message_bodies WHERE message_id = '" + a + "m'"},
        {"mail search", "SELECT COUNT(*) FROM messages_fts_content WHERE message_id = '" + a + "m'"},
        {"mail index", "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'hello' AND rowid IN (SELECT rowid FROM "
                       "messages_fts_content WHERE message_id = '" + a + "m')"},
        {"pending ops", "SELECT COUNT(*) FROM mail_pending_ops" + w},
        {"calendars", "SELECT COUNT(*) FROM calendars" + w},
        {"events", "SELECT COUNT(*) FROM events" + w},
        {"contacts", "SELECT COUNT(*) FROM raw_contacts" + w},
        {"contact search", "SELECT COUNT(*) FROM contacts_fts WHERE raw_contact_id = '" + a + "rc'"},
        {"suggestions", "SELECT COUNT(*) FROM suggest_contacts" + w},
        {"signatures", "SELECT group_concat(source) FROM signatures" + w},
        {"settings", "SELECT group_concat(key) FROM (SELECT key FROM settings WHERE scope = 'account:" + a + "' ORDER BY key)"},
        {"account", "SELECT COUNT(*) FROM accounts WHERE id = '" + a + "'"},
        {"servers", "SELECT COUNT(*) FROM server_configs" + w},
        {"credentials", "SELECT COUNT(*) FROM credentials" + w},
    };
    std::map<std::string, std::string> out;
    for (const auto& [name, sql] : queries) out[name] = test::scalar(pool, sql);
    return out;
  }
  // Joins five counts into one string, one digit per table in the order written: "11111" after
  // SetUp, "00000" once all five tables are empty.
  std::string organisation() {
    return test::scalar(pool, "SELECT (SELECT COUNT(*) FROM orgchart_departments) || (SELECT COUNT(*) FROM orgchart_users) || "
                              "(SELECT COUNT(*) FROM orgchart_job_titles) || (SELECT COUNT(*) FROM shared_contacts) || "
                              "(SELECT COUNT(*) FROM shared_contact_categories)");
  }
  // Compared as a whole map, so a query added to counts needs an entry here too. Of the two
  // signatures the local one stays; of the six settings accountSenderName and onboardingPending
  // go. The 2 under servers and credentials stands for one IMAP and one SMTP row.
  const std::map<std::string, std::string> kWiped = {
      {"folders", "0"},     {"messages", "0"},       {"bodies", "0"},         {"mail search", "0"},
      {"mail index", "0"},  {"pending ops", "0"}, {"calendars", "0"},      {"events", "0"},         {"contacts", "0"},
      {"contact search", "0"}, {"suggestions", "0"}, {"signatures", "local"},
      {"settings", "connection_digest,oauthIdp,registerIdentity,registerStatus"},
      {"account", "1"},     {"servers", "2"},        {"credentials", "2"}};
  // Must stay above the pool, so that it is destroyed after it.
  test::TempDir dir;
  db::pool::PoolHandle pool;
  std::string main_id, sub_id;
};

TEST_F(AccountReset, SubAccountLosesItsDataAndKeepsItselfAndEverythingElse) {
  const auto main_before = counts(main_id);
  // Shows that the seed, which is the same for both accounts, really wrote rows, including the two
  // search tables. Otherwise the zeros expected after the wipe would prove nothing.
  ASSERT_EQ(main_before.at("messages"), "1");
  ASSERT_EQ(main_before.at("mail index"), "1");
  ASSERT_EQ(main_before.at("contact search"), "1");
  // The last argument says whether this is the main account; with false the organisation tables
  // must be left alone.
  ASSERT_TRUE(test::run(reset::wipe_account_data(pool, sub_id, false)));
  EXPECT_EQ(counts(sub_id), kWiped);
  EXPECT_EQ(counts(main_id), main_before);
  EXPECT_EQ(organisation(), "11111");
  EXPECT_EQ(test::scalar(pool, "SELECT value FROM settings WHERE scope = 'general'"), "\"ko\"");
  // The encrypted passwords still open.
  credential::testing::clear_cache_for_tests();
  // The cache was just cleared, so the password has to come from the stored credential row and
  // still decrypt.
  EXPECT_EQ(test::run(credential::get_password_db(pool, sub_id, "imap")).value_or("?"), "imap-pw");
}

TEST_F(AccountReset, MainAccountAlsoEmptiesTheOrganisationTables) {
  // Taken before the wipe, to show that wiping the main account does not reach into the sub
  // account's rows.
  const auto sub_before = counts(sub_id);
  ASSERT_TRUE(test::run(reset::wipe_account_data(pool, main_id, true)));
  EXPECT_EQ(counts(main_id), kWiped);
  EXPECT_EQ(counts(sub_id), sub_before);
  EXPECT_EQ(organisation(), "00000");
}

TEST_F(AccountReset, AFailingStepNamesItselfAndLeavesEveryRow) {
  // Makes a single step of the wipe fail: as soon as a suggestion row is to be deleted, the
  // trigger aborts with the text 'refused'.
  test::exec(pool, "CREATE TRIGGER refuse_suggest BEFORE DELETE ON suggest_contacts BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const auto before = counts(main_id);
  // Wipes as the main account, so the organisation tables are part of the work that has to be
  // undone.
  auto failed = test::run(reset::wipe_account_data(pool, main_id, true));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, error::ErrorCode::database);
  EXPECT_EQ(failed.error().message, "error.account.reset_failed");
  ASSERT_TRUE(failed.error().detail);
  // The detail starts with the table whose step failed, followed by the database's own text, which
  // carries the trigger's 'refused'.
  EXPECT_TRUE(failed.error().detail->starts_with("suggest_contacts: ")) << *failed.error().detail;
  EXPECT_NE(failed.error().detail->find("refused"), std::string::npos);
  // The full map must match, so whatever was deleted before the failing step has been rolled back.
  EXPECT_EQ(counts(main_id), before);
  EXPECT_EQ(organisation(), "11111");
}

}  // namespace
}  // namespace brimlet::account
