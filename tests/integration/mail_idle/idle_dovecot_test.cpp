// IDLE against Dovecot: a message that arrives in the INBOX (appended from a second session, or submitted to the
// SMTP server, which delivers it into the mailbox) is noticed by the account's IDLE task within seconds, fetched on
// the task's own session and announced with "db:mail_changed" (phase "mailbox_synced"); a stop ends the task with
// DONE and LOGOUT.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "mail/idle/loop.h"
#include "mail/idle/manager.h"
#include "mail/imap_client/caps.h"
#include "mail/imap_client/frame.h"
#include "mail/imap_client/login.h"
#include "mail/imap_client/mutations.h"
#include "mail/smtp_client/session.h"
#include "rt/runtime.h"
#include "support/peers_test.h"
#include "unit/db/db_test_support.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::mail::idle {
namespace {

using namespace std::chrono_literals;
using rt::testing::run_on;

// The peers are taken by value because a coroutine copies such parameters into its frame, while a
// reference could dangle once the caller has moved on.
asio::awaitable<std::expected<imap_client::ImapSession, std::string>> login_alice(testing::MailPeers peers) {
  imap_client::ImapAuth auth = imap_client::PasswordAuth{"alicepw"};  // named: no aggregate inside the co_await
  co_return co_await imap_client::connect_with_auth(peers.imap_host, static_cast<std::uint16_t>(peers.imaps_port),
                                                    imap_client::Security::tls, "alice", std::move(auth));
}

// The real session and header fetch; the saves are recorded instead of stored, so the test sees what the task
// fetched on its own session.
class RecordingNeighbours final : public IdleNeighbours {
 public:
  // The base takes the calls that are forwarded, so the header and body fetches run the real code
  // on the task's session.
  explicit RecordingNeighbours(testing::MailPeers peers) : peers_(std::move(peers)), base_(unbuilt_neighbours()) {}

  // The pool and account id are ignored: the test database holds neither server settings nor a
  // password, so the login uses the peers directly. A failed login is reported as a connection
  // error.
  asio::awaitable<std::expected<imap_client::ImapSession, SyncError>> connect(db::pool::PoolHandle,
                                                                              std::string) override {
    auto session = co_await login_alice(peers_);
    if (!session) co_return std::unexpected(SyncError{SyncError::Kind::Connection, session.error()});
    co_return std::move(*session);
  }
  asio::awaitable<std::expected<void, SyncError>> sync_folder(db::pool::PoolHandle pool, std::string account,
                                                              std::string folder, rt::CancellationToken cancel) override {
    co_return co_await base_->sync_folder(pool, account, folder, cancel);
  }
  asio::awaitable<std::expected<std::vector<imap_client::ImapMessage>, std::string>> fetch_headers(
      imap_client::ImapSession& session, db::pool::PoolHandle pool, std::string account, std::string folder,
      std::string range, std::string caller, rt::CancellationToken cancel) override {
    {
      // The inner scope ends the lock before the co_await. A coroutine may resume on another
      // thread, and a std::mutex must be unlocked by the thread that locked it.
      std::lock_guard lock(mutex_);
      ranges_.push_back(range);
    }
    co_return co_await base_->fetch_headers(session, pool, account, folder, range, caller, cancel);
  }
  asio::awaitable<SaveHeadersOutcome> save_fetched_headers(db::pool::PoolHandle, std::string, std::string,
                                                           const std::vector<imap_client::ImapMessage>& headers,
                                                           std::int64_t) override {
    // Nothing here suspends, so the lock can be held until the outcome is complete.
    SaveHeadersOutcome outcome;
    std::lock_guard lock(mutex_);
    for (const auto& header : headers) {
      saved_headers_.push_back(header.header);
      // Makes up a row id from the UID, for example m7 for UID 7, because no row is written that
      // could supply one.
      outcome.saved.push_back(SavedRow{"m" + std::to_string(header.uid), header.uid});
      // Keeps the maximum whatever the order: UIDs 5, 9, 7 give 5, 9, 9. With no headers the value
      // stays unset, which differs from a highest UID of 0.
      outcome.highest_uid = std::max<std::int64_t>(outcome.highest_uid.value_or(0), header.uid);
    }
    outcome.saved_count = outcome.saved.size();
    co_return outcome;
  }
  asio::awaitable<std::expected<void, SyncError>> commit_cursor_after_save(db::pool::PoolHandle, std::string,
                                                                           const SaveHeadersOutcome&,
                                                                           rt::CancellationToken) override {
    // Reports success without moving a stored position, as the headers were not stored either.
    co_return std::expected<void, SyncError>{};
  }
  std::vector<ArrivalCandidate> arrival_candidates(const SaveHeadersOutcome& saved, const std::string& account,
                                                   std::int64_t reference) override {
    return base_->arrival_candidates(saved, account, reference);
  }
  asio::awaitable<std::pair<std::size_t, bool>> fetch_bodies_for(imap_client::ImapSession& session,
                                                                 db::pool::PoolHandle pool, std::string account,
                                                                 std::string folder, std::optional<std::uint32_t> v,
                                                                 std::vector<SavedRow> targets,
                                                                 std::map<std::uint32_t, std::uint32_t> sizes,
                                                                 rt::CancellationToken cancel) override {
    co_return co_await base_->fetch_bodies_for(session, pool, account, folder, v, targets, sizes, cancel);
  }
  asio::awaitable<std::expected<std::size_t, std::string>> apply_flag_updates(
      db::pool::PoolHandle, std::string, std::vector<imap_client::FlagRecord> flags) override {
    co_return flags.size() * 0;  // flags were fetched; nothing stored here
  }
  asio::awaitable<std::expected<std::pair<std::size_t, std::uint64_t>, std::string>> apply_flag_updates_condstore(
      db::pool::PoolHandle, std::string, std::vector<imap_client::ChangedFlagRecord>, std::uint64_t modseq) override {
    // Reports no changed rows and hands the given modseq back as it came.
    co_return std::pair<std::size_t, std::uint64_t>{0, modseq};
  }
  asio::awaitable<std::expected<std::optional<ReconcileReport>, SyncError>> reconcile_inbox_window(
      imap_client::ImapSession& session, db::pool::PoolHandle pool, std::string account, storage::Folder inbox,
      rt::CancellationToken cancel) override {
    co_return co_await base_->reconcile_inbox_window(session, pool, account, inbox, cancel);
  }
  std::shared_ptr<rt::Mutex> folder_sync_lock(const std::string& account, const std::string& folder) override {
    return base_->folder_sync_lock(account, folder);
  }
  // Serves as the test's signal that a session is ready: the call raises the counter and wakes the
  // waiting test, and no queue is drained. A second call would show up as a count of 2.
  void kick_op_queue(db::pool::PoolHandle, const std::string&) override {
    std::lock_guard lock(mutex_);
    ++sessions_selected_;
    changed_.notify_all();
  }
  void retry_unreachable_sends(db::pool::PoolHandle, const std::string&, const platform::AppHandle&) override {}
  // Finishes without doing anything. The test watches the db:mail_changed event instead.
  asio::awaitable<void> publish_arrivals(db::pool::PoolHandle, platform::AppHandle, std::string, std::string,
                                         std::vector<ArrivalCandidate>, rt::CancellationToken) override {
    co_return;
  }

  bool wait_for_selected_session(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before waiting, so a signal that came earlier is not missed. The
    // result is false when the limit passes with the counter still at 0.
    return changed_.wait_for(lock, limit, [&] { return sessions_selected_ > 0; });
  }
  // Searches the recorded header text. The test calls this while it holds its own events lock, so
  // code that holds mutex_ must not emit an event, or the two locks could be taken in opposite
  // order.
  bool saved_header_containing(const std::string& needle) {
    std::lock_guard lock(mutex_);
    for (const auto& header : saved_headers_) {
      if (header.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  int sessions_selected() {
    std::lock_guard lock(mutex_);
    return sessions_selected_;
  }

 private:
  testing::MailPeers peers_;
  std::shared_ptr<IdleNeighbours> base_;
  // Guards the counter and both lists, which the task changes on runtime threads while the test
  // thread reads them.
  std::mutex mutex_;
  std::condition_variable changed_;
  int sessions_selected_ = 0;
  std::vector<std::string> ranges_;
  std::vector<std::string> saved_headers_;
};

// How the probe message reaches the INBOX.
enum class Arrival { ImapAppend, SmtpDelivery };

// The parameter picks the way the message gets to the server; setup, waiting and checks are the
// same for both.
class IdleDovecotTest : public testing::MailPeersTest<::testing::TestWithParam<Arrival>> {
 protected:
  void SetUp() override {
    testing::MailPeersTest<::testing::TestWithParam<Arrival>>::SetUp();
    // A skip in the base SetUp returns here as usual, so the rest has to be left out by hand.
    if (this->IsSkipped()) return;
    pool = test::migrated_pool(dir.path());
    test::exec(pool,
               "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES "
               "('acc', 'alice@example.org', 'Alice', 'imap', '2024-01-01T00:00:00+00:00', "
               "'2024-01-01T00:00:00+00:00')");
  }

  // The INBOX row carries the server's UIDVALIDITY, as a finished first sync leaves it.
  void add_inbox_row() {
    // Asks the server over a short session of its own, before the IDLE task exists.
    auto validity = run_on(runtime.executor(), read_uid_validity(peers));
    ASSERT_TRUE(validity.has_value()) << validity.error();
    test::exec(pool,
               "INSERT INTO folders (id, account_id, name, full_path, folder_type, uid_validity, created_at, "
               "updated_at) VALUES ('inbox-id', 'acc', 'INBOX', 'INBOX', 'inbox', " +
                   std::to_string(*validity) + ", '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')");
  }

  static asio::awaitable<std::expected<std::uint32_t, std::string>> read_uid_validity(testing::MailPeers peers) {
    auto session = co_await login_alice(peers);
    if (!session) co_return std::unexpected(session.error());
    auto status = co_await imap_client::select_folder(*session, "INBOX");
    if (!status) co_return std::unexpected(status.error());
    (void)co_await imap_client::logout(std::move(*session));
    // A server may leave UIDVALIDITY out of its answer. That becomes an error text, so the row is
    // not built from an empty value. The logout comes first, so the session is closed in this case
    // too.
    if (!status->uid_validity) co_return std::unexpected(std::string("no UIDVALIDITY"));
    co_return *status->uid_validity;
  }

  static asio::awaitable<std::expected<void, std::string>> append_from_second_session(testing::MailPeers peers,
                                                                                      std::string message) {
    auto session = co_await login_alice(peers);
    if (!session) co_return std::unexpected(session.error());
    // The result is kept across the logout and returned afterwards, so the append alone decides
    // success. Using a separate session means the idling one has to learn of the message from the
    // server.
    auto appended = co_await imap_client::append_message(*session, "INBOX", {}, std::move(message));
    (void)co_await imap_client::logout(std::move(*session));
    co_return appended;
  }

  // Bob writes to Alice through the submission server, which drops the message into her maildir.
  static asio::awaitable<std::expected<void, std::string>> deliver_through_smtp(testing::MailPeers peers,
                                                                                std::string message) {
    // The credentials and the envelope are named locals for the same reason as in login_alice, and
    // are then moved into the call.
    smtp_client::SmtpAuth auth{smtp_client::SmtpAuth::Kind::Password, "bobpw"};
    smtp_client::SmtpMessage envelope{"bob@example.org", {"alice@example.org"}, std::move(message)};
    auto sent = co_await smtp_client::send_email_classified(peers.smtp_host, static_cast<std::uint16_t>(peers.smtp_port),
                                                            "starttls", "bob", std::move(auth), std::move(envelope));
    if (!sent) co_return std::unexpected(sent.error().message);
    co_return std::expected<void, std::string>{};
  }

  // Declared first and so destroyed last, after the pool and the app handle that work running on
  // it may use.
  rt::Runtime runtime{2};
  test::TempDir dir;
  db::pool::PoolHandle pool;
  platform::AppHandle app = platform::AppHandle::create();
};

TEST_P(IdleDovecotTest, ArrivingMessageIsFetchedWithinSeconds) {
  add_inbox_row();
  // Shared between the task and the test: the manager's factory keeps one reference, and the test
  // keeps another to query what was recorded.
  auto neighbours = std::make_shared<RecordingNeighbours>(peers);

  std::mutex events_mutex;
  std::condition_variable events_changed;
  std::vector<nlohmann::json> events;
  app.listen("db:mail_changed", [&](const nlohmann::json& payload) {
    // The event may be raised on a runtime thread, so the list is guarded and the waiting test
    // thread is woken after the entry is in place.
    std::lock_guard lock(events_mutex);
    events.push_back(payload);
    events_changed.notify_all();
  });

  // The manager calls this factory to get the coroutine of a task. The context carries the cancel
  // token and the signal by which the manager can reach the running loop.
  IdleManager manager(
      [neighbours](IdleTaskContext ctx) {
        return idle_loop(ctx.app, ctx.account_id, ctx.pool, ctx.cancel, ctx.signal, IdleLoopDeps{neighbours, nullptr});
      },
      runtime.executor());
  ASSERT_EQ(run_on(runtime.executor(), manager.start(pool, app, "acc")), IdleStartOutcome::Started);
  // The probe must not be sent before the task has its session, or the test would measure the
  // login and the first catch-up instead of IDLE.
  ASSERT_TRUE(neighbours->wait_for_selected_session(20s)) << "the IDLE task never selected the INBOX";
  std::this_thread::sleep_for(300ms);  // let it reach IDLE; an earlier APPEND is seen as well, only later

  // The clock value makes the subject differ from run to run, so a probe left in the INBOX by an
  // earlier run is not taken for this one.
  const std::string subject = "idle-probe-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  const std::string message = "From: bob@example.org\r\nTo: alice@example.org\r\nSubject: " + subject +
                              "\r\nMessage-ID: <" + subject + "@example.org>\r\n\r\nhello\r\n";
  // Taken before sending, so the limit checked below covers the append or the SMTP delivery as
  // well as the fetch.
  const auto appended_at = std::chrono::steady_clock::now();
  auto appended = GetParam() == Arrival::ImapAppend
                      ? run_on(runtime.executor(), append_from_second_session(peers, message))
                      : run_on(runtime.executor(), deliver_through_smtp(peers, message));
  ASSERT_TRUE(appended.has_value()) << appended.error();

  {
    // Both conditions are needed, as an event alone may belong to other mail. Saving a header does
    // not wake this wait; the event does, and the predicate then looks for the subject among the
    // saved headers.
    std::unique_lock lock(events_mutex);
    // Other tests deliver to the same INBOX at the same time: the task may announce their mail first.
    ASSERT_TRUE(events_changed.wait_for(
        lock, 10s, [&] { return !events.empty() && neighbours->saved_header_containing(subject); }))
        << "the arrival was not fetched and announced within 10 s";
    // The first event may be about another test's message, but its phase, folder and account are
    // the same, so checking the front one is enough.
    EXPECT_EQ(events.front()["phase"], "mailbox_synced");
    EXPECT_EQ(events.front()["folder_id"], "inbox-id");
    EXPECT_EQ(events.front()["account_id"], "acc");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - appended_at, 10s);
  EXPECT_EQ(neighbours->sessions_selected(), 1);  // the same session went back to IDLE

  run_on(runtime.executor(), manager.stop("acc"));
  // The exit is read after the task has left the manager, hence the polling first. Stopped tells a
  // requested end from a loop that ended for another reason.
  EXPECT_TRUE(rt::testing::eventually([&] { return !run_on(runtime.executor(), manager.has_task("acc")); }));
  EXPECT_EQ(run_on(runtime.executor(), manager.recorded_exit("acc")), IdleExit::Stopped);
}

// The name function gives the two cases readable endings, ImapAppend and SmtpDelivery, where
// GoogleTest would otherwise use the indexes 0 and 1.
INSTANTIATE_TEST_SUITE_P(Arrivals, IdleDovecotTest, ::testing::Values(Arrival::ImapAppend, Arrival::SmtpDelivery),
                         [](const ::testing::TestParamInfo<Arrival>& info) {
                           return info.param == Arrival::ImapAppend ? "ImapAppend" : "SmtpDelivery";
                         });

}  // namespace
}  // namespace brimlet::mail::idle
