// The sub-account runs against a scripted document: the first synchronisation, pulls that keep a value the user
// edits meanwhile, pushes and their pending marks, and the local flags.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "../db/db_test_support.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "settings/sub_sync.h"

namespace brimlet::settings::sub_sync {
namespace {

using namespace std::chrono_literals;

// Blocks the calling thread until the coroutine has finished on the process executor, and returns
// its result.
template <typename T>
T block_sub(asio::awaitable<T> task) {
  return rt::block_on(rt::process_executor(), std::move(task));
}

// A one-document server: get returns the current document and a successful put replaces it. A
// later run therefore meets what an earlier one uploaded, which the tests with two runs depend on.
class ScriptedDocument final : public sync_client::SubSettingsTransport {
 public:
  asio::awaitable<SettingsResult<Json>> get(std::string) override {
    std::function<void()> during;
    {
      std::lock_guard lock(mutex);
      ++gets;
      during = std::move(during_get);
      during_get = nullptr;
    }
    // The hook runs before the document is handed over and outside the lock, so an edit made in it
    // falls between the start of the run and the arrival of the answer.
    if (during) during();
    if (get_error) co_return std::unexpected(*get_error);
    std::lock_guard lock(mutex);
    co_return server;
  }
  asio::awaitable<SettingsResult<void>> put(std::string, Json setting) override {
    std::lock_guard lock(mutex);
    // Recorded before the error check, so a failed attempt counts in puts while server stays as it
    // was.
    puts.push_back(setting);
    if (put_error) co_return std::unexpected(*put_error);
    server = std::move(setting);
    co_return SettingsResult<void>{};
  }
  std::mutex mutex;
  Json server = Json::object();
  std::vector<Json> puts;
  int gets = 0;
  std::function<void()> during_get;
  std::optional<error::IpcError> get_error;
  std::optional<error::IpcError> put_error;
};

// Holds a main account m1 and a sub-account s1. The sub-account's settings live under the scope
// account:s1, but its name and colour are columns of the accounts table, so the code under test
// works across two tables.
class SubSync : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
    pool = test::migrated_pool(dir.path());
    test::exec(pool, "INSERT INTO accounts (id, email, display_name, color, provider, is_main, created_at, updated_at) "
                     "VALUES ('m1', 'm@x.test', 'M', NULL, 'quorvane', 1, 't', 't'), "
                     "('s1', 's@x.test', 'Sub', '#112233', 'quorvane', 0, 't', 't')");
    test::exec(pool, "INSERT INTO settings (scope, key, value, dirty, deleted) VALUES "
                     "('account:s1', 'registerIdentity', '\"self\"', 0, 0)");
    doc = std::make_shared<ScriptedDocument>();
  }
  // Makes a new context for each run over the same pool and document, so whatever carries over
  // between runs comes from one of those two.
  RunContext ctx() { return RunContext{pool, doc, std::nullopt}; }
  void set(const std::string& key, Json value) {
    SettingsRepo repo(pool);
    ASSERT_TRUE(block_sub(repo.set("account:s1", key, std::move(value))));
  }
  std::string value(const std::string& key) {
    return test::scalar(pool, "SELECT value FROM settings WHERE scope = 'account:s1' AND key = '" + key + "'");
  }
  test::TempDir dir;
  db::pool::PoolHandle pool;
  std::shared_ptr<ScriptedDocument> doc;
};

TEST_F(SubSync, FirstSynchronisationUploadsOnceAtVersionTwoAndMarksTheAccount) {
  set("replyTo", "r@x.test");
  set("signatureForNew", "sig-1");
  set("favoriteMailboxes", Json::array());
  ASSERT_TRUE(block_sub(run(ctx(), "s1")));
  ASSERT_EQ(doc->puts.size(), 1u);
  // Name and colour come from the accounts row. sig-1 is left out because no signature row of the
  // account bears that id, while the empty mailbox list is a real value and is sent as [].
  EXPECT_EQ(doc->puts[0].dump(),
            R"({"account":{"accountColor":"#112233","accountName":"Sub","replyTo":"r@x.test"},)"
            R"("email":{"favoriteMailboxes":[]},"version":2})");
  EXPECT_EQ(value("subSettingsBootstrapped"), "true");
  EXPECT_EQ(value("subSyncTargetsPulled"), "true");
  // The next run is a pull: nothing more is sent.
  ASSERT_TRUE(block_sub(run(ctx(), "s1")));
  // Still one upload in total: the mark set by the first run turned the second into a pull.
  EXPECT_EQ(doc->puts.size(), 1u);
}

TEST_F(SubSync, PullRefusesMalformedValuesAndKeepsAnEditMadeDuringTheGet) {
  set("subSettingsBootstrapped", true);
  set("replyTo", "old@x.test");
  // Two malformed values, a blank name and a list with a number in it, stand beside a good
  // alwaysCc, which must still arrive.
  doc->server = {{"account", {{"accountName", "   "}, {"replyTo", "server@x.test"}, {"alwaysCc", "cc@x.test"}}},
                 {"email", {{"favoriteMailboxes", {"INBOX", 3}}}}};
  // The user edits replyTo while the request is out. The value no longer matches what the run saw
  // at its start, so the server's must not overwrite it.
  doc->during_get = [this] { set("replyTo", "mine@x.test"); };
  ASSERT_TRUE(block_sub(run(ctx(), "s1")));
  EXPECT_EQ(value("replyTo"), "\"mine@x.test\"");
  EXPECT_EQ(value("alwaysCc"), "\"cc@x.test\"");
  EXPECT_EQ(value("favoriteMailboxes"), "<none>");
  EXPECT_EQ(test::scalar(pool, "SELECT display_name FROM accounts WHERE id = 's1'"), "Sub");
  // A plain pull sends nothing, even though the local replyTo now differs from the server's.
  EXPECT_TRUE(doc->puts.empty());
}

TEST_F(SubSync, AFailedPushLeavesThePendingMarkAndTheNextRunPushes) {
  set("subSettingsBootstrapped", true);
  doc->server = {{"todo", {{"todoSyncTargets", {"t1"}}}}, {"account", {{"replyTo", "gone@x"}}}, {"x", 1}};
  set("alwaysBcc", "b@x.test");
  doc->put_error = error::IpcError::network_with_detail("error.platform.server.internal", "HTTP 500");
  // The third argument asks for a push. The mark checked below is kept in the database, so the
  // wish to push outlives the failed run.
  auto failed = block_sub(run(ctx(), "s1", true));
  ASSERT_FALSE(failed);
  EXPECT_EQ(value("subSettingsPushPending"), "true");
  doc->put_error.reset();
  ASSERT_TRUE(block_sub(run(ctx(), "s1")));  // a pull, but a push is pending
  // The failed attempt and the retry. A run without the push argument still pushes when it finds
  // the mark.
  ASSERT_EQ(doc->puts.size(), 2u);
  // replyTo has no local value: removed; the todo list has none either: the server's stays; other keys travel.
  EXPECT_EQ(doc->puts[1].dump(),
            R"({"account":{"accountColor":"#112233","accountName":"Sub","alwaysBcc":"b@x.test"},)"
            R"("todo":{"todoSyncTargets":["t1"]},"version":2,"x":1})");
  // Removed once the push has succeeded; a mark left behind would make each later run push again.
  EXPECT_EQ(value("subSettingsPushPending"), "<none>");
}

TEST_F(SubSync, SignatureChoicesArePushedOnlyWhenTheyNameTheAccountsServerSignature) {
  set("subSettingsBootstrapped", true);
  // Both choices already have server values, so the test can tell a kept value from a replaced
  // one.
  doc->server = {{"account", {{"signatureForNew", "server-choice"}, {"signatureForReplyForward", "kept"}}}};
  test::exec(pool, "INSERT INTO signatures (id, account_id, signature_id, title, html_content, is_default, is_editable, "
                   "source, updated_at) VALUES ('r1', 's1', 'local-1', 'L', '', 0, 1, 'local', 't'), "
                   "('r2', 's1', 'gid-9', 'S', '', 0, 1, 'server', 't')");
  set("signatureForNew", "local-1");
  set("signatureForReplyForward", "gid-9");
  ASSERT_TRUE(block_sub(run(ctx(), "s1", true)));
  ASSERT_EQ(doc->puts.size(), 1u);
  // local-1 exists, but its source is local, so its id means nothing to the server and the
  // server's own choice stays. gid-9 is a row of source server and replaces "kept".
  EXPECT_EQ(doc->puts[0]["account"]["signatureForNew"], "server-choice");
  EXPECT_EQ(doc->puts[0]["account"]["signatureForReplyForward"], "gid-9");
  set("signatureForNew", "default");
  ASSERT_TRUE(block_sub(run(ctx(), "s1", true)));
  // The word default names no signature row and is still sent as it is.
  EXPECT_EQ(doc->puts[1]["account"]["signatureForNew"], "default");
}

TEST_F(SubSync, TheMainAccountAndUnknownIdsAreNotTargets) {
  for (const char* id : {"m1", "nobody"}) {
    ASSERT_TRUE(block_sub(run(ctx(), id)));
  }
  // Both runs report success without a single request: an account that is not a target is skipped,
  // not refused.
  EXPECT_EQ(doc->gets, 0);
  EXPECT_TRUE(block_sub(is_target(pool, "s1")).value());
}

TEST_F(SubSync, FlagsAndGuardedWrites) {
  set("a", "true");
  set("b", 1);
  // A flag counts as set for the JSON value true alone. The string "true" and the number 1 both
  // read as unset.
  EXPECT_FALSE(block_sub(flag(pool, "s1", "a")));
  EXPECT_FALSE(block_sub(flag(pool, "s1", "b")));
  EXPECT_TRUE(block_sub(set_flag(pool, "s1", "missing", false)));
  // The keys are picked by position: 0 is the display name, 3 replyTo, 4 alwaysCc and 5 alwaysBcc.
  // Reordering that list breaks this test.
  const auto& reply_to = sub_sync_keys()[3];
  // Equal value: no write.
  set("replyTo", "same");
  // The last argument is the stored text seen at snapshot time, quotes included. The result tells
  // whether anything was written, so false is a skipped write and not an error.
  EXPECT_FALSE(block_sub(apply_local(pool, "s1", reply_to, Json("same"), std::string("\"same\""))).value());
  // An integer and a fraction of the same value are different values.
  set("alwaysBcc", 1);
  const auto& bcc = sub_sync_keys()[5];
  // The JSON library's own comparison calls 1 and 1.0 equal, so relying on it would skip this
  // write.
  EXPECT_TRUE(block_sub(apply_local(pool, "s1", bcc, Json(1.0), std::string("1"))).value());
  EXPECT_EQ(value("alwaysBcc"), "1.0");
  // The snapshot is stale: the user's value stays.
  EXPECT_FALSE(block_sub(apply_local(pool, "s1", reply_to, Json("server"), std::string("\"older\""))).value());
  EXPECT_EQ(value("replyTo"), "\"same\"");
  // No row at snapshot time: inserted; a live row made meanwhile is left alone; a tombstoned one is revived.
  const auto& cc = sub_sync_keys()[4];
  EXPECT_TRUE(block_sub(apply_local(pool, "s1", cc, Json("cc1"), std::nullopt)).value());
  EXPECT_FALSE(block_sub(apply_local(pool, "s1", cc, Json("cc2"), std::nullopt)).value());
  EXPECT_EQ(value("alwaysCc"), "\"cc1\"");
  test::exec(pool, "UPDATE settings SET deleted = 1 WHERE scope = 'account:s1' AND key = 'alwaysCc'");
  EXPECT_TRUE(block_sub(apply_local(pool, "s1", cc, Json("cc3"), std::nullopt)).value());
  EXPECT_EQ(value("alwaysCc"), "\"cc3\"");
  // 16383 characters and two quotes make 16385 bytes of JSON. The snapshot matches here, so the
  // size is what stops the write, and it does so as an error, not as false.
  auto big = block_sub(apply_local(pool, "s1", cc, Json(std::string(16383, 'x')), std::string("\"cc3\"")));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "error.settings.value_too_large");
  // The name column: only while it still holds what the snapshot saw.
  const auto& name = sub_sync_keys()[0];
  // For the name the snapshot is the bare column text, without JSON quotes. Stale does not match
  // the stored Sub, so the first call writes nothing and the second one does.
  EXPECT_FALSE(block_sub(apply_local(pool, "s1", name, Json("New"), std::string("Stale"))).value());
  EXPECT_TRUE(block_sub(apply_local(pool, "s1", name, Json("New"), std::string("Sub"))).value());
  EXPECT_EQ(test::scalar(pool, "SELECT display_name FROM accounts WHERE id = 's1'"), "New");
}

}  // namespace
}  // namespace brimlet::settings::sub_sync
