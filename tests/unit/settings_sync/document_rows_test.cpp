// The document built from the local rows before a push, and a pulled document applied to them.
#include <gtest/gtest.h>

#include "../db/db_test_support.h"
#include "settings/document_rows.h"
#include "settings/sync_adapter.h"

namespace brimlet::settings::sync_adapter {
namespace {

using Json = nlohmann::json;

// Each test gets a migrated database under its own temporary directory. Rows are seeded with raw
// SQL, the code under test runs through a SettingsRepo on the same pool, and results are read back
// with SQL, so the checks see the stored text and marks rather than the repo's view of them.
class DocumentRows : public ::testing::Test {
 protected:
  void SetUp() override { pool = test::migrated_pool(dir.path()); }
  std::string row(const std::string& scope, const std::string& key) {
    return test::scalar(pool, "SELECT value || '|' || dirty || '|' || deleted FROM settings WHERE scope = '" + scope +
                                  "' AND key = '" + key + "'");
  }
  // The arguments are pasted into the statement unescaped, so json must be finished JSON text
  // without a single quote, and a JSON string brings its own double quotes.
  void put(const std::string& scope, const std::string& key, const std::string& json, int dirty, int deleted = 0) {
    test::exec(pool, "INSERT INTO settings (scope, key, value, dirty, deleted, created_at, updated_at) VALUES ('" +
                         scope + "', '" + key + "', '" + json + "', " + std::to_string(dirty) + ", " +
                         std::to_string(deleted) + ", datetime('now'), datetime('now'))");
  }
  // Declared before pool and therefore destroyed after it: the pool handle is released while the
  // directory object still exists.
  test::TempDir dir;
  db::pool::PoolHandle pool;
};

TEST_F(DocumentRows, BuildCoversExactlyTheDirtyRowsItCanSend) {
  put("email", "viewMode", "\"list\"", 1);
  put("email", "mailUseThread", "true", 0);
  put("email", "favoriteMailboxes", "null", 1, 1);      // tombstone of an allowed key: sent as null
  put("email", "notInContract", "1", 1);                 // outside the allowlist: neither sent nor listed
  put("email", "alsoNotInContract", "null", 1, 1);
  put("general", "locale", "\"ja\"", 1);                 // device-only: listed, never sent
  put("meta", "server_passthrough:general.locale", "\"en\"", 0);
  put("meta", "settings_version", "41", 0);
  // A clean row. It still belongs in the body, because the document carries the allowed settings
  // and not just the changed ones.
  put("calendar", "icsSubscriptions",
      R"([{"url":"https://f.example/a.ics","is_sync":true,"timezone":"UTC","last_synced":"x"}])", 0);
  SettingsRepo repo(pool);
  auto built = test::run(build_server_document(repo));
  ASSERT_TRUE(built) << built.error().display();
  // Dirty, clean and deleted rows meet here: viewMode is dirty, mailUseThread is clean and
  // favoriteMailboxes is a tombstone. The two keys outside the contract are absent whatever their
  // marks.
  EXPECT_EQ(built->body.email, (Json{{"favoriteMailboxes", nullptr}, {"mailUseThread", true}, {"viewMode", "list"}}));
  // The locale comes from the server_passthrough slot in meta, so the server gets back its own
  // "en" and not this device's "ja".
  EXPECT_EQ(built->body.general, (Json{{"locale", "en"}}));
  EXPECT_EQ(built->body.calendar["icsSubscriptions"], Json::parse(R"([{"url":"https://f.example/a.ics","isSync":true}])"));
  EXPECT_EQ(built->body.version, 41);
  // Of the two tombstones, the one outside the contract is missing, so a push cannot account for
  // it.
  EXPECT_EQ(built->tombstones, (std::vector<std::pair<std::string, std::string>>{{"email", "favoriteMailboxes"}}));
  // Flattened to scope/key=value text, so a mismatch prints readably and the order is checked too.
  std::vector<std::string> pushed;
  for (const auto& p : built->pushed) pushed.push_back(p.scope + "/" + p.key + "=" + p.value.dump());
  // The locale is listed with its local value "ja" although the body says "en". The clean
  // mailUseThread row was sent but is not listed.
  EXPECT_EQ(pushed, (std::vector<std::string>{"email/viewMode=\"list\"", "general/locale=\"ja\""}));
}

TEST_F(DocumentRows, VersionFallsBackToTwoAndANullSlotIsLeftOut) {
  // A string, a fraction, a number above the signed 64-bit maximum (this one is 2^64 - 1) and an
  // array: none is a usable version, so each round must build with 2.
  for (const char* stored : {"\"41\"", "4.5", "18446744073709551615", "[1]"}) {
    test::exec(pool, "DELETE FROM settings");
    put("meta", "settings_version", stored, 0);
    put("meta", "server_passthrough:general.locale", "null", 0);
    put("general", "dateFormat", "\"YYYY\"", 0);
    SettingsRepo repo(pool);
    auto built = test::run(build_server_document(repo));
    ASSERT_TRUE(built);
    EXPECT_EQ(built->body.version, 2) << stored;
    EXPECT_EQ(built->body.general, (Json{{"dateFormat", "YYYY"}})) << stored;
    // The body has content, but the three rows are clean and there is no tombstone, so nothing
    // calls for a push.
    EXPECT_FALSE(built->has_work());
  }
}

TEST_F(DocumentRows, ApplyKeepsDirtyRowsTheDeviceLocaleAndLocalKeysAndStoresNoKeyOutsideTheContract) {
  put("email", "viewMode", "\"list\"", 1);      // a pending local edit wins
  put("email", "localOnlyThing", "1", 0);      // not in the document: kept
  put("general", "locale", "\"ja\"", 0);
  put("meta", "server_passthrough:general.locale", "\"ko\"", 0);
  ServerSettingsBody body;
  // One key for each outcome: viewMode meets a dirty row and is passed over, mailUseThread has no
  // row and is inserted clean, offContract is dropped.
  body.email = {{"viewMode", "thread"}, {"mailUseThread", false}, {"offContract", "x"}};
  body.general = {{"locale", "en"}, {"timeFormat", "24h"}};
  body.calendar = {{"icsSubscriptions", Json::parse(R"([{"isSync":true,"lastSynced":"t"}])")}};
  body.ai = Json::array({1});  // not an object: skipped
  body.version = 12;
  SettingsRepo repo(pool);
  ASSERT_TRUE(test::run(apply_server_document(repo, body)));
  EXPECT_EQ(row("email", "viewMode"), "\"list\"|1|0");
  EXPECT_EQ(row("email", "mailUseThread"), "false|0|0");
  EXPECT_EQ(row("email", "offContract"), "<none>");
  EXPECT_EQ(row("email", "localOnlyThing"), "1|0|0");
  // The row is clean, so it is not the dirty mark that protects it: the locale belongs to the
  // device, and the pulled "en" goes to the slot instead, replacing "ko".
  EXPECT_EQ(row("general", "locale"), "\"ja\"|0|0");
  EXPECT_EQ(row("meta", "server_passthrough:general.locale"), "\"en\"|0|0");
  EXPECT_EQ(row("calendar", "icsSubscriptions"), "[{\"is_sync\":true,\"last_synced\":\"t\"}]|0|0");
  EXPECT_EQ(row("meta", "settings_version"), "12|0|0");

  // A document whose general section lacks the locale empties the slot, and the next build sends no locale.
  ServerSettingsBody without;
  without.general = {{"timeFormat", "12h"}};
  ASSERT_TRUE(test::run(apply_server_document(repo, without)));
  EXPECT_EQ(row("meta", "server_passthrough:general.locale"), "null|0|0");
  auto built = test::run(build_server_document(repo));
  ASSERT_TRUE(built);
  // The local locale row still holds "ja". The build must not fall back to it when the slot is
  // null.
  EXPECT_FALSE(built->body.general.contains("locale"));
}

// A value of the wrong kind, or one the store refuses, costs its own key only: the local value stays as it was,
// with its type, and the rest of the document is applied.
TEST_F(DocumentRows, AWrongTypedOrOversizedValueLeavesItsLocalValueAndTheRestIsApplied) {
  put("general", "dateFormat", "\"YYYY-MM-DD\"", 0);
  put("email", "favoriteMailboxes", "[\"INBOX\"]", 0);
  put("email", "mailUseThread", "true", 0);
  put("calendar", "defaultDuration", "30", 0);
  ServerSettingsBody body;
  // An object arrives where a string is stored, next to a good timeFormat in the same section,
  // which shows that the refusal does not spread to its neighbours.
  body.general = {{"dateFormat", {{"pattern", "DD.MM"}}}, {"timeFormat", "24h"}};
  // One number among the strings refuses the whole list. It is not trimmed to its valid part.
  body.email = {{"favoriteMailboxes", Json::array({"INBOX", 3})}, {"mailUseThread", "yes"}, {"viewMode", "list"}};
  // defaultDuration is a string of 20000 characters against a stored number. icsSubscriptions has
  // no local row, so its refusal must leave none behind.
  body.calendar = {{"defaultDuration", std::string(20000, 'x')}, {"icsSubscriptions", "not a list"}};
  body.todo = {{"defaultFolder", nullptr}};
  body.version = 7;
  SettingsRepo repo(pool);
  // Refused values do not make the apply fail, unlike an error from the database, which
  // AFailedApplyWritesNothing covers.
  auto applied = test::run(apply_server_document(repo, body));
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_EQ(row("general", "dateFormat"), "\"YYYY-MM-DD\"|0|0");
  EXPECT_EQ(row("general", "timeFormat"), "\"24h\"|0|0");
  EXPECT_EQ(row("email", "favoriteMailboxes"), "[\"INBOX\"]|0|0");
  EXPECT_EQ(row("email", "mailUseThread"), "true|0|0");
  EXPECT_EQ(row("email", "viewMode"), "\"list\"|0|0");
  EXPECT_EQ(row("calendar", "defaultDuration"), "30|0|0");
  EXPECT_EQ(row("calendar", "icsSubscriptions"), "<none>");
  EXPECT_EQ(row("todo", "defaultFolder"), "null|0|0");  // a null is the wire's deletion: any key takes it
  // The version moves on even though some keys were refused.
  EXPECT_EQ(row("meta", "settings_version"), "7|0|0");
}

TEST_F(DocumentRows, AFailedApplyWritesNothing) {
  put("email", "viewMode", "\"list\"", 0);
  // The store fails on the last section's write.
  test::exec(pool, "CREATE TRIGGER refuse_todo BEFORE INSERT ON settings WHEN NEW.scope = 'todo' "
                   "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  ServerSettingsBody body;
  body.account = {{"accountName", "A"}};
  // This section updates an existing row while account would insert a new one, so the rollback is
  // checked for both kinds of write.
  body.email = {{"viewMode", "thread"}};
  body.todo = {{"defaultFolder", "f"}};
  body.version = 5;
  SettingsRepo repo(pool);
  auto applied = test::run(apply_server_document(repo, body));
  ASSERT_FALSE(applied);
  EXPECT_EQ(row("email", "viewMode"), "\"list\"|0|0");
  EXPECT_EQ(row("account", "accountName"), "<none>");
  // Had version 5 survived beside the old rows, the next build would send those rows under a
  // version they were never read at.
  EXPECT_EQ(row("meta", "settings_version"), "<none>");
}

}  // namespace
}  // namespace brimlet::settings::sync_adapter
