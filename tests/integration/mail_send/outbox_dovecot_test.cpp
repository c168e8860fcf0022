// The Outbox against the loopback servers in process: the server copy of a sent draft leaves Dovecot's Drafts
// only under the stored UIDVALIDITY, sends that failed for a closed port are delivered exactly once when the
// server is back, even by two retry passes started together, and a send cut off after the server took it is not
// handed over again without the user's say.
#include <gtest/gtest.h>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "account/credential.h"
#include "mail/imap_client/caps.h"
#include "mail/imap_client/flags_search.h"
#include "mail/imap_client/mutations.h"
#include "mail/imap_pool/imap_pool.h"
#include "mail/outbox/draft_cleanup.h"
#include "mail/outbox/recover.h"
#include "mail/outbox/retry.h"
#include "mail/outbox/send.h"
#include "mail/outbox/send_error.h"
#include "mail/outbox/unknown_outcome.h"
#include "mail/storage/common.h"
#include "platform/app_handle.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "support/eventually.h"
#include "support/loopback.h"
#include "support/peers_test.h"
#include "sync/imap_provider/connect.h"
#include "unit/db/db_test_support.h"

namespace brimlet::mail::outbox {
namespace {

// Runs the outbox's send, retry, recovery and draft clean-up coroutines against a live Dovecot and
// a loopback SMTP server, then compares the database rows with what the servers hold. Each test
// gets a fresh migrated database with one account, 'acc', whose IMAP row points at Dovecot while
// its SMTP row starts on a closed port; a test that needs delivery updates that port first.
// Coroutines go through on_runtime, which blocks the test thread, except where a test spawns them
// to overlap or to cut one off. Subjects and Message-IDs carry the process id, so counts of stored
// mail find this run's messages.
class OutboxDovecotTest : public testing::MailPeersTest<> {
 protected:
  void SetUp() override {
    testing::MailPeersTest<>::SetUp();
    // A skip in the base SetUp returns only from that function, so without this check the rest
    // would run with no servers to point at.
    if (IsSkipped()) return;
    // The runtime belongs to the process and outlives a test, so a later test in the same binary
    // reuses it.
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
    // Comes before the passwords are stored, so that storing them and reading them back for a
    // login happen under the same key.
    account::credential::testing::reset_key_for_tests(std::string("outbox-dovecot"));
    pool = test::migrated_pool(dir.path());
    // Must be in place before the first checkout, which needs a connector to open a session to
    // Dovecot.
    sync::imap_provider::install_as_pool_connector();
    test::exec(pool, "INSERT INTO accounts (id, email, display_name, created_at, updated_at) VALUES ('acc', '" + user +
                         "@localhost', 'Sender', 'now', 'now')");
    // The two rows log in as different users: IMAP as the per-process user, whose Drafts start out
    // its own, and SMTP as alice. The tests use the id 'ss' to move the SMTP row to the live port.
    test::exec(pool,
               "INSERT INTO server_configs (id, account_id, server_type, host, port, security, username, created_at, "
               "updated_at) VALUES ('si', 'acc', 'imap', '" + peers.imap_host + "', " +
                   std::to_string(peers.imaps_port) + ", 'tls', '" + user + "', 'now', 'now'), ('ss', 'acc', 'smtp', '" +
                   peers.smtp_host + "', " + std::to_string(testing::closed_port()) +
                   ", 'starttls', 'alice', 'now', 'now')");
    ASSERT_TRUE(test::run(account::credential::store_password_db(pool, "acc", "imap", "mailpw")).has_value());
    ASSERT_TRUE(test::run(account::credential::store_password_db(pool, "acc", "smtp", "alicepw")).has_value());
  }

  // Blocks the calling thread until the coroutine has finished, so it belongs on the test thread
  // and not inside a task of the same runtime, where it would hold up a thread that the task may
  // need.
  template <typename T>
  T on_runtime(asio::awaitable<T> task) {
    return rt::block_on(rt::process_runtime().executor(), std::move(task));
  }

  // Appends a draft to Dovecot's Drafts; its UID and the folder's UIDVALIDITY.
  std::pair<std::uint32_t, std::uint32_t> append_draft(const std::string& header_id) {
    // The lambda captures nothing and takes its inputs by value: parameters are copied into the
    // coroutine frame, while captures would stay in the closure object and be lost if that went
    // away before the coroutine ended.
    auto task = [](db::pool::PoolHandle pool, std::string header_id) -> asio::awaitable<std::pair<std::uint32_t, std::uint32_t>> {
      auto session = co_await imap_pool::checkout(pool, "acc");
      if (!session) throw std::runtime_error(session.error().text());
      std::vector<std::string> flags{"\\Draft"};
      auto appended = co_await imap_client::append_message(*session, "Drafts", std::move(flags),
                                                           "Message-ID: <" + header_id + ">\r\nSubject: d\r\n\r\nx\r\n");
      if (!appended) throw std::runtime_error(appended.error());
      // The UIDVALIDITY comes from this SELECT and the UID from the search by Message-ID after it,
      // both on the same session, so the returned pair describes one generation of the folder.
      auto selected = co_await imap_client::select_folder(*session, "Drafts");
      auto uid = co_await imap_client::uid_by_message_id(*session, "Drafts", header_id);
      // The session goes back to the pool before the results are checked, so a failed lookup does
      // not keep it checked out.
      imap_pool::release(std::move(*session), "acc", true);
      // The search has two ways to come back without a UID: the outer test catches a failed
      // command, the inner one a search that ran but matched nothing.
      if (!selected || !uid || !*uid) throw std::runtime_error("draft not found after APPEND");
      co_return std::pair<std::uint32_t, std::uint32_t>{**uid, *selected->uid_validity};
    };
    return on_runtime(task(pool, header_id));
  }

  bool on_server(const std::string& header_id) {
    auto task = [](db::pool::PoolHandle pool, std::string header_id) -> asio::awaitable<bool> {
      auto session = co_await imap_pool::checkout(pool, "acc");
      if (!session) throw std::runtime_error(session.error().text());
      auto uid = co_await imap_client::uid_by_message_id(*session, "Drafts", header_id);
      imap_pool::release(std::move(*session), "acc", true);
      // A failed search reads as false, just like an absent message, whereas a failed checkout
      // throws.
      co_return uid && *uid;
    };
    return on_runtime(task(pool, header_id));
  }

  // Writes the local half of a sent draft: a 'sent' message and its membership in the folder with
  // the fixed id 'drafts'. The test supplies that folder row itself, and with it the stored
  // UIDVALIDITY that the clean-up is held to.
  void add_sent_draft(const std::string& id, std::uint32_t uid) {
    test::exec(pool, "INSERT INTO messages (id, account_id, thread_id, sync_status, created_at, updated_at) VALUES ('" +
                         id + "', 'acc', '" + id + "', 'sent', 'x', 'x')");
    test::exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid) VALUES ('" + id + "', 'drafts', " +
                         std::to_string(uid) + ")");
  }

  // Initialised with the fixture, so SetUp can already use it in SQL. It is the same for all tests
  // of one process, which is why each test adds its own suffix for its mark.
  const std::string user = "outbox-" + std::to_string(::getpid());
  // Declared before the pool: members are destroyed in reverse order, so the pool goes before the
  // directory that holds its database.
  test::TempDir dir;
  db::pool::PoolHandle pool;
};

TEST_F(OutboxDovecotTest, SentDraftLeavesTheServerDraftsOnlyUnderItsStoredGeneration) {
  const std::string mark = user + "-draft";
  auto [uid, validity] = append_draft(mark + "-1@x");
  // Inserted only after the append, because the matching case needs the UIDVALIDITY that Dovecot
  // really reports.
  test::exec(pool, "INSERT INTO folders (id, account_id, name, full_path, folder_type, uid_validity, created_at, "
                   "updated_at) VALUES ('drafts', 'acc', 'Drafts', 'Drafts', 'drafts', " + std::to_string(validity) +
                       ", 'x', 'x')");
  add_sent_draft("m1", uid);
  auto cleaned = on_runtime(cleanup_sent_draft_on_server(pool, "acc", "m1"));
  ASSERT_TRUE(cleaned) << cleaned.error();
  EXPECT_TRUE(*cleaned);
  EXPECT_FALSE(on_server(mark + "-1@x"));
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM message_bridge WHERE message_id = 'm1'"), "0");
  // The first call removed the membership, so a repeat has nothing left to clean: it succeeds with
  // false instead of failing, which makes the clean-up repeatable.
  auto again = on_runtime(cleanup_sent_draft_on_server(pool, "acc", "m1"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  // A generation the server no longer has: nothing is deleted there and the membership stays.
  auto [uid2, validity2] = append_draft(mark + "-2@x");
  // One above the real value is enough to mismatch: if Dovecot reports 7, the row now says 8, and
  // uid2 may no longer be taken to name the same message.
  test::exec(pool, "UPDATE folders SET uid_validity = " + std::to_string(validity2 + 1) + " WHERE id = 'drafts'");
  add_sent_draft("m2", uid2);
  auto refused = on_runtime(cleanup_sent_draft_on_server(pool, "acc", "m2"));
  ASSERT_FALSE(refused);
  // Only the prefix is compared, since the numbers after "expected=" depend on the server.
  EXPECT_TRUE(refused.error().starts_with("error.mail.outbox_failed: sent-draft expunge error.mail.uidvalidity_mismatch: "
                                          "expected="))
      << refused.error();
  EXPECT_TRUE(on_server(mark + "-2@x"));
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM message_bridge WHERE message_id = 'm2'"), "1");
}

TEST_F(OutboxDovecotTest, ClosedPortFailureIsDeliveredOnceWhenTheServerIsBack) {
  const std::string mark = user + "-retry";
  compose::ComposeRequest r;
  r.to_addr = {{"bob@localhost", std::nullopt}};
  r.subject = mark;
  r.body_text = "x";
  test::exec(pool, "INSERT INTO messages (id, account_id, thread_id, sync_status, created_at, updated_at) VALUES "
                   "('m1', 'acc', 'm1', 'queued', 'x', 'x')");
  test::exec(pool, "INSERT INTO message_bodies (id, message_id, text, is_loaded, created_at) VALUES ('b', 'm1', 'x', 1, 'x')");
  // The retry passes receive no ComposeRequest, only the pool and the account, so recipient,
  // subject and body have to be in the rows for the message to be built again. The subject also
  // carries the mark by which the stored copies are counted.
  test::exec(pool, R"(UPDATE messages SET to_addr = '[{"email":"bob@localhost"}]', subject = ')" + mark +
                       "' WHERE id = 'm1'");
  send_transport::RealSendTransport transport;
  std::optional<ClaimGuard> no_guard;
  OptApp no_app;
  auto first = on_runtime(process_send_guarded_outcome_with(no_app, pool, "acc", "m1", r, no_guard, transport));
  ASSERT_TRUE(first.error);
  EXPECT_TRUE(first.error->starts_with("error.network.smtp_connect_failed: ")) << *first.error;
  // This class is what makes the failure one for the retry passes below; the connection was never
  // made, so no copy can have reached the server.
  EXPECT_EQ(from_send_error(first.error), SendFailureClass::Unreachable);

  test::exec(pool, "UPDATE server_configs SET port = " + std::to_string(peers.smtp_port) + " WHERE id = 'ss'");
  // Both passes are started before either is joined, so they can compete for the same row. Joining
  // the first before starting the second would only show that a finished send is not repeated.
  auto a = rt::spawn(rt::process_runtime().executor(), retry_unreachable_sends_with(pool, "acc", no_app, transport));
  auto b = rt::spawn(rt::process_runtime().executor(), retry_unreachable_sends_with(pool, "acc", no_app, transport));
  // Both are joined before the checks, so neither pass can still be sending when the copies are
  // counted.
  ASSERT_TRUE(on_runtime(a.join()));
  ASSERT_TRUE(on_runtime(b.join()));
  EXPECT_EQ(test::scalar(pool, "SELECT sync_status FROM messages WHERE id = 'm1'"), "sent");
  EXPECT_EQ(smtp_stored_with(mark).size(), 1u);
}

TEST_F(OutboxDovecotTest, IndividualSendOverOneSessionSplitsOffTheRefusedRecipient) {
  const std::string mark = user + "-each";
  test::exec(pool, "UPDATE server_configs SET port = " + std::to_string(peers.smtp_port) + " WHERE id = 'ss'");
  // The stored to_addr starts as an empty array, so the refused address read back at the end must
  // have been written by the send.
  test::exec(pool, "INSERT INTO messages (id, account_id, thread_id, subject, to_addr, sync_status, created_at, "
                   "updated_at) VALUES ('m1', 'acc', 'm1', '" + mark + "', '[]', 'queued', 'x', 'x')");
  compose::ComposeRequest r;
  // The test relies on the server refusing the "reject-" address. It stands in the middle, so the
  // send has to carry on after a refusal to reach c@localhost.
  for (const char* to : {"a@localhost", "reject-b@localhost", "c@localhost"}) r.to_addr.push_back({to, std::nullopt});
  r.cc_addr = std::vector<compose::AddrEntry>{{"d@localhost", std::nullopt}};
  r.bcc_addr = std::vector<compose::AddrEntry>{{"e@localhost", std::nullopt}, {"f@localhost", std::nullopt}};
  r.subject = mark;
  r.body_text = "x";
  r.individual_send = true;
  auto app = platform::AppHandle::create();
  std::vector<nlohmann::json> reports;
  // Registered before the send starts, so that no progress report is missed; the other tests pass
  // an empty OptApp and listen to nothing.
  app.listen("mail:individual_send_progress", [&](const nlohmann::json& p) { reports.push_back(p); });
  send_transport::RealSendTransport transport;
  std::optional<ClaimGuard> no_guard;
  OptApp handle = app;
  auto out = on_runtime(process_send_guarded_outcome_with(handle, pool, "acc", "m1", r, no_guard, transport));
  ASSERT_TRUE(out.ok()) << *out.error;
  ASSERT_EQ(reports.size(), 6u);
  // The total of 5 is the three To and two Bcc addresses; the Cc address is not counted as a
  // delivery of its own. One refusal leaves 4 sent, which matches the four stored copies, and the
  // last of the six reports is the one marked done.
  EXPECT_EQ(reports.back(), (nlohmann::json{{"message_id", "m1"}, {"sent", 4}, {"failed", 1}, {"total", 5},
                                            {"failed_addresses", {"reject-b@localhost"}}, {"done", true}}));
  EXPECT_EQ(smtp_stored_with(mark).size(), 4u);
  EXPECT_EQ(test::scalar(pool, "SELECT sync_status FROM messages WHERE id = 'm1'"), "sent");
  // The row m1 has just been seen as 'sent', so the failed row is a separate one that holds the
  // refused recipient alone.
  EXPECT_EQ(test::scalar(pool, "SELECT to_addr FROM messages WHERE sync_status = 'send_failed'"),
            R"([{"email":"reject-b@localhost","name":null}])");
}

// The process ended after the server had taken the message and before its answer was recorded: the start-up
// marks the row as of unknown outcome, and the user's retry warns instead of handing the server a second copy.
TEST_F(OutboxDovecotTest, ASendInterruptedAfterTheServerTookItIsNotSentAgainBlindly) {
  const std::string mark = user + "-unknown";
  test::exec(pool, "UPDATE server_configs SET port = " + std::to_string(peers.smtp_port) + " WHERE id = 'ss'");
  test::exec(pool, "INSERT INTO messages (id, account_id, thread_id, subject, to_addr, sync_status, created_at, "
                   "updated_at) VALUES ('m1', 'acc', 'm1', '" + mark + R"(', '[{"email":"bob@localhost"}]', 'queued', 'x', 'x'))");
  test::exec(pool, "INSERT INTO message_bodies (id, message_id, text, is_loaded, created_at) VALUES ('b', 'm1', 'x', 1, 'x')");
  compose::ComposeRequest r;
  r.to_addr = {{"bob@localhost", std::nullopt}};
  r.subject = mark;
  r.body_text = "x";

  // The send as it stood when the process died: the server holds the message, the row still says "sending".
  class DiesAfterTheAnswer final : public send_transport::SendTransport {
   public:
    // Submits through the real transport and then withholds a successful answer, so the caller
    // stays between the server's acceptance and its own record of it. A failed submission is
    // returned at once, as there is no accepted message to hide.
    asio::awaitable<send_transport::SmtpResult> smtp_send(send_transport::SmtpServer server, smtp_client::SmtpAuth auth,
                                                          smtp_client::SmtpMessage message) override {
      auto sent = co_await real.smtp_send(std::move(server), std::move(auth), std::move(message));
      if (!sent) co_return sent;
      // An hour is far beyond the 20 seconds the test polls, so the answer cannot slip out before
      // the abort. Awaiting a timer, unlike sleeping, leaves the thread free and gives the abort a
      // suspended coroutine to cancel.
      co_await asio::steady_timer(co_await asio::this_coro::executor, std::chrono::hours(1)).async_wait(asio::use_awaitable);
      co_return sent;
    }
    asio::awaitable<std::expected<send_transport::GmailSendResponse, send_transport::GmailSendError>> gmail_send_raw(
        db::pool::PoolHandle p, std::string a, smtp_client::SharedBytes raw, std::optional<std::string> t) override {
      co_return co_await real.gmail_send_raw(std::move(p), std::move(a), std::move(raw), std::move(t));
    }
    asio::awaitable<std::expected<std::unique_ptr<send_transport::SmtpSendSession>, send_transport::SmtpSendError>>
    smtp_open_session(send_transport::SmtpServer server, smtp_client::SmtpAuth auth) override {
      co_return co_await real.smtp_open_session(std::move(server), std::move(auth));
    }
    send_transport::RealSendTransport real;
  } dies;
  std::optional<ClaimGuard> no_guard;
  OptApp no_app;
  // Spawned and not run through on_runtime, which would block the test for as long as the
  // transport withholds its answer.
  auto stuck = rt::spawn(rt::process_runtime().executor(),
                         process_send_guarded_outcome_with(no_app, pool, "acc", "m1", r, no_guard, dies));
  // The abort has to wait for the stored copy; any earlier, it could cut off a send that the
  // server never took, which is a different case.
  ASSERT_TRUE(testing_support::poll_until([&] { return smtp_stored_with(mark).size() == 1; }, std::chrono::seconds(20)));
  stuck.abort();
  // The row was set to "sending" before the handover and nothing has changed it since; this is the
  // trace that recovery goes by.
  EXPECT_EQ(test::scalar(pool, "SELECT sync_status FROM messages WHERE id = 'm1'"), "sending");

  // The next start.
  auto recovered = on_runtime(recover_interrupted_sends(pool, "9999-01-01T00:00:00+00:00", storage::now_text()));
  ASSERT_TRUE(recovered.has_value()) << recovered.error();
  // The aborted send is the only message in this test's database, so exactly one is counted.
  EXPECT_EQ(recovered->interrupted, 1);

  send_transport::RealSendTransport transport;
  // The returned optional holds an error text, so a value here means that the message was not
  // sent, and no value means success.
  auto warned = on_runtime(retry_send_message_with(no_app, pool, "acc", "m1", no_guard, transport));
  ASSERT_TRUE(warned.has_value());
  EXPECT_TRUE(warned->starts_with(std::string(kOutcomeUnknownKey))) << *warned;
  EXPECT_EQ(smtp_stored_with(mark).size(), 1u) << "the retry handed the server a second copy unasked";

  // Told, the user retries again: now it goes.
  auto resent = on_runtime(retry_send_message_with(no_app, pool, "acc", "m1", no_guard, transport));
  // The arguments are the same as in the warned call, so what lets this one through is the state
  // the warning left behind.
  EXPECT_FALSE(resent.has_value()) << *resent;
  // The copy from the cut-off send plus the one the user has now asked for: the duplicate is
  // accepted once it is a choice.
  EXPECT_EQ(smtp_stored_with(mark).size(), 2u);
  EXPECT_EQ(test::scalar(pool, "SELECT sync_status FROM messages WHERE id = 'm1'"), "sent");
}

}  // namespace
}  // namespace brimlet::mail::outbox
