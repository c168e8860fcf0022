// A first open answers once the message is parsed and stores it afterwards: a second open of the message meanwhile
// waits for that write and downloads nothing, the attachment list waits for its rows, and a write that does not
// go through leaves the message to be downloaded again. Every open proves its pooled session alive with a NOOP and
// selects the folder again; a server that reports another UIDVALIDITY with the fetch has its answer dropped, a
// parked connection the server closed is replaced before anything is fetched, and one that closes during the
// fetch fails the open without a second try.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "commands/mail/reading.h"
#include "mail/reading/body_fetch_slot.h"
#include "rt/task.h"
#include "scripted_imap_fixture.h"
#include "support/eventually.h"

namespace brimlet::commands::mail {
namespace {

using namespace std::chrono_literals;
using brimlet::testing::ScriptedImapServer;

constexpr std::string_view kWithFile =
    "From: a@example.test\r\nSubject: report\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
    "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nsee the file\r\n"
    "--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"r.pdf\"\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0=\r\n--b--\r\n";

std::string fetch_answer(int uid, std::string_view message, std::string_view before = {}) {
  return "S: " + std::string(before) + "* 1 FETCH (UID " + std::to_string(uid) + " BODY[] {" +
         std::to_string(message.size()) + "}\r\n" + std::string(message) + ")";
}

class FirstOpenWriteTest : public brimlet::testing::ScriptedImapAccount {
 protected:
  void SetUp() override {
    ScriptedImapAccount::SetUp();
    add_inbox();
    app.listen("db:mail_changed", [this](const nlohmann::json&) { ++events; });
    for (int uid : {42, 43}) {
      const std::string id = "m" + std::to_string(uid);
      // Small, as the header sync saw it: fetched whole, without a structure probe.
      test::exec(pool, "INSERT INTO messages (id, account_id, thread_id, sync_status, size, has_attachments, "
                       "created_at, updated_at) VALUES ('" + id + "', '" + account + "', 't', 'synced', 300, 1, 'c', 'u')");
      test::exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid) VALUES ('" + id + "', 'inbox', " +
                           std::to_string(uid) + ")");
    }
  }
  void TearDown() override {
    EXPECT_TRUE(writes_done());
    ScriptedImapAccount::TearDown();
  }

  // One server for every session the test opens: it answers whatever is asked, and records what that was.
  void serve(std::vector<ScriptedImapServer::Rule> first = {}) {
    ScriptedImapServer::Connections connections;
    connections.rest = {"S: * OK ready", "SERVE"};
    connections.rules = std::move(first);
    connections.rules.push_back({"SELECT INBOX", {"S: * 1 EXISTS", "S: * OK [UIDVALIDITY 5] ok", "S: $ OK done"}});
    connections.rules.push_back({"NOOP", {"S: $ OK done"}});
    for (int uid : {42, 43})
      connections.rules.push_back({"UID FETCH " + std::to_string(uid) + " BODY.PEEK[]",
                                   {fetch_answer(uid, kWithFile), "S: $ OK done"}});
    server = std::make_unique<ScriptedImapServer>(std::move(connections));
    for (int i = 0; i < 4; ++i) ports.push_back(server->port());
  }
  std::size_t sent(std::string_view command) const {
    auto events = server->events();
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const std::string& e) {
      return e.find("> ") != std::string::npos && e.substr(e.find("> ") + 2).find(command) != std::string::npos;
    }));
  }

  DataRootLookup root() {
    return [this]() -> std::expected<std::filesystem::path, error::IpcError> { return dir.path(); };
  }
  std::expected<brimlet::mail::storage::MessageDetail, error::IpcError> open(const std::string& id) {
    return block(get_message_with_context(pool, app, id, root()));
  }
  // Generous: a sanitized write behind a busy machine's other tests can take seconds.
  static bool writes_done() {
    return testing_support::poll_until([] { return brimlet::mail::reading::pending_body_writes() == 0; }, 30s);
  }

  platform::AppHandle app = platform::AppHandle::create();
  std::atomic<int> events{0};
  std::unique_ptr<ScriptedImapServer> server;
};

TEST_F(FirstOpenWriteTest, ASecondOpenDuringTheWriteWaitsForItAndDownloadsNothing) {
  serve();
  // Another writer holds the database: the first open's write waits behind it after the answer.
  auto blocker = block(pool->acquire());
  ASSERT_TRUE(blocker);
  ASSERT_TRUE(blocker->get().exec("BEGIN IMMEDIATE"));

  auto first = open("m42");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->body);
  EXPECT_EQ(first->body->text.value_or(""), "see the file");
  EXPECT_TRUE(first->message.body_fetched);
  EXPECT_TRUE(first->message.has_attachments);
  EXPECT_EQ(brimlet::mail::reading::pending_body_writes(), 1u);
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM message_bodies"), "0");

  auto ex = rt::process_runtime().executor();
  auto second = rt::spawn(ex, get_message_with_context(pool, app, "m42", root()));
  auto listed = rt::spawn(ex, list_attachments_with_context(pool, "m42"));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(second.finished());
  EXPECT_FALSE(listed.finished());
  EXPECT_EQ(events.load(), 0);

  ASSERT_TRUE(blocker->get().exec("COMMIT"));
  blocker->release();
  auto again = rt::block_on(ex, second.join());
  ASSERT_TRUE(again && *again);
  ASSERT_TRUE((*again)->body);
  EXPECT_EQ((*again)->body->id, first->body->id) << "the answer named the row the write then stored";
  EXPECT_EQ((*again)->message.updated_at, first->message.updated_at);
  auto rows = rt::block_on(ex, listed.join());
  ASSERT_TRUE(rows && *rows);
  ASSERT_EQ((*rows)->size(), 1u);
  EXPECT_EQ((*rows)->front().filename.value_or(""), "r.pdf");
  EXPECT_EQ(sent("UID FETCH 42 BODY.PEEK[]"), 1u);
  EXPECT_EQ(events.load(), 1);
  EXPECT_EQ(server->mismatch(), "");
}

// Two writes wait behind a writer that holds the store: they wait their turn without holding a thread of the
// runtime (the tests' runtime has two, and the sessions' readers run on them), then both go in.
TEST_F(FirstOpenWriteTest, WritesBehindTheirAnswersWaitForTheStoreWithoutHoldingARuntimeThread) {
  serve();
  auto blocker = block(pool->acquire());
  ASSERT_TRUE(blocker);
  ASSERT_TRUE(blocker->get().exec("BEGIN IMMEDIATE"));
  ASSERT_TRUE(open("m42"));
  ASSERT_TRUE(open("m43"));
  EXPECT_EQ(brimlet::mail::reading::pending_body_writes(), 2u);

  auto ping = rt::spawn(rt::process_runtime().executor(), []() -> asio::awaitable<int> { co_return 1; }());
  EXPECT_TRUE(testing_support::poll_until([&] { return ping.finished(); }, 1s)) << "no runtime thread was free";

  ASSERT_TRUE(blocker->get().exec("COMMIT"));
  blocker->release();
  ASSERT_TRUE(writes_done());
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM message_bodies WHERE is_loaded = 1"), "2");
  EXPECT_EQ(events.load(), 2);
  (void)rt::block_on(rt::process_runtime().executor(), ping.join());
}

TEST_F(FirstOpenWriteTest, AWriteThatDoesNotGoThroughLeavesTheMessageToDownloadAgain) {
  struct Case {
    const char* what;
    const char* trigger;
  } cases[] = {
      {"refused by the guard", "SELECT RAISE(IGNORE)"},
      {"failed", "SELECT RAISE(ABORT, 'disk full')"},
  };
  serve();
  std::size_t fetches = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::exec(pool, std::string("DROP TRIGGER IF EXISTS refuse_body; CREATE TRIGGER refuse_body BEFORE INSERT ON "
                                 "message_bodies BEGIN ") + c.trigger + "; END");
    auto opened = open("m42");
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(opened->body);
    ASSERT_TRUE(writes_done());
    EXPECT_EQ(test::scalar(pool, "SELECT body_fetched || COUNT(b.id) FROM messages m LEFT JOIN message_bodies b ON "
                                 "b.message_id = m.id WHERE m.id = 'm42'"),
              "00");
    EXPECT_EQ(brimlet::mail::reading::body_fetch_slot_entries(), 0u);
    EXPECT_EQ(sent("UID FETCH 42 BODY.PEEK[]"), ++fetches);
  }
  test::exec(pool, "DROP TRIGGER refuse_body");
  ASSERT_TRUE(open("m42"));
  ASSERT_TRUE(writes_done());
  EXPECT_EQ(test::scalar(pool, "SELECT is_loaded FROM message_bodies WHERE message_id = 'm42'"), "1");
  EXPECT_EQ(sent("UID FETCH 42 BODY.PEEK[]"), ++fetches);
  EXPECT_EQ(events.load(), 1);
}

// The session handed back after the first open goes out again only once it answered a NOOP, and selects the
// folder again whatever it had selected: the SELECT's UIDVALIDITY is what the fetch is checked against.
TEST_F(FirstOpenWriteTest, EveryOpenProbesItsSessionAndSelectsTheFolder) {
  serve();
  ASSERT_TRUE(open("m42"));
  ASSERT_TRUE(open("m43"));
  EXPECT_EQ(sent("NOOP"), 1u);
  EXPECT_EQ(sent("SELECT INBOX"), 2u);
  EXPECT_EQ(sent("UID FETCH 43 BODY.PEEK[]"), 1u);
  EXPECT_EQ(sessions_opened, 1);

  // The folder was reset at the store's side (a new generation stored): the SELECT's generation no longer
  // matches, and nothing is fetched.
  ASSERT_TRUE(writes_done());
  test::exec(pool, "DELETE FROM message_bodies; UPDATE messages SET body_fetched = 0");
  test::exec(pool, "UPDATE folders SET uid_validity = 6");
  auto changed = open("m42");
  ASSERT_FALSE(changed);
  EXPECT_NE(changed.error().detail.value_or("").find("error.sync.uidvalidity_changed: INBOX"), std::string::npos);
  EXPECT_EQ(sent("SELECT INBOX"), 3u);
  EXPECT_EQ(sent("UID FETCH 42 BODY.PEEK[]"), 1u);
}

// A server that reset the folder says so with an untagged UIDVALIDITY code, here in its answer to the fetch: the
// bytes may be another message's, so they are dropped, nothing is stored and the session is not used again.
TEST_F(FirstOpenWriteTest, AUidValidityReportedWithTheFetchDropsItsAnswer) {
  serve({{"UID FETCH 43 BODY.PEEK[]", {fetch_answer(43, kWithFile, "* OK [UIDVALIDITY 6] reset\r\n"), "S: $ OK done"}, 1}});
  ASSERT_TRUE(open("m42"));
  auto reset = open("m43");
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().message, "error.mail.body_fetch_failed");
  EXPECT_NE(reset.error().detail.value_or("").find("error.sync.uidvalidity_changed: INBOX"), std::string::npos);
  ASSERT_TRUE(writes_done());
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM message_bodies WHERE message_id = 'm43'"), "0");
  EXPECT_EQ(test::scalar(pool, "SELECT body_fetched FROM messages WHERE id = 'm43'"), "0");

  // The next open comes on a new connection: the one that heard of the reset is not used again.
  ASSERT_TRUE(open("m43"));
  EXPECT_EQ(sent("SELECT INBOX"), 3u);
  EXPECT_EQ(sessions_opened, 2);
}

// A parked session whose connection the server closed fails its NOOP and is dropped: the open goes on at once on
// a new session. A connection that closes while the message is being fetched fails that open (nothing stored);
// the next open downloads on a new session.
TEST_F(FirstOpenWriteTest, AClosedConnectionIsReplacedAtTheProbeAndFailsTheOpenAtTheFetch) {
  serve({{"NOOP", {"CLOSE"}, 1}, {"UID FETCH 42 BODY.PEEK[]", {"CLOSE"}, 1}});
  ASSERT_TRUE(open("m43"));
  auto probed = open("m42");
  EXPECT_EQ(sessions_opened, 2) << "the probe found the parked connection closed";
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().message, "error.mail.body_fetch_failed");
  ASSERT_TRUE(writes_done());
  EXPECT_EQ(test::scalar(pool, "SELECT body_fetched || COUNT(b.id) FROM messages m LEFT JOIN message_bodies b ON "
                               "b.message_id = m.id WHERE m.id = 'm42'"),
            "00");

  auto again = open("m42");
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE(again->body);
  EXPECT_EQ(sessions_opened, 3);
  EXPECT_EQ(sent("UID FETCH 42 BODY.PEEK[]"), 2u);
}

}  // namespace
}  // namespace brimlet::commands::mail
