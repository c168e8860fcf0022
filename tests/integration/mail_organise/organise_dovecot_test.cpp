// The organising commands against Dovecot: the local change and its queued operation, the queue's drain, then a
// second session that looks at the server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <set>

#include "commands/mail/archive.h"
#include "commands/mail/delete.h"
#include "commands/mail/flags.h"
#include "commands/mail/move.h"
#include "mail/imap_client/caps.h"
#include "mail/imap_client/flags_search.h"
#include "mail/imap_client/login.h"
#include "mail/imap_client/mutations.h"
#include "mail/imap_pool/connector.h"
#include "mail/op_queue/drain.h"
#include "mail/op_queue/imap_executor.h"
#include "mail/op_queue/imap_lookup.h"
#include "platform/app_handle.h"
#include "rt/runtime.h"
#include "support/peers_test.h"
#include "unit/db/db_test_support.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::commands::mail {
namespace {

using ::brimlet::mail::imap_client::ImapSession;
using ::brimlet::sync::provider::SyncError;
namespace imap = ::brimlet::mail::imap_client;
namespace op_queue = ::brimlet::mail::op_queue;

// Takes the bare id and adds the angle brackets itself. Subject and body are the same in each
// message, so the Message-ID is the only thing that tells them apart on the server.
std::string plain_message(std::string_view message_id) {
  return "From: Carol <carol@example.test>\r\nTo: alice@example.test\r\nSubject: organise\r\nMessage-ID: <" +
         std::string(message_id) + ">\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHi.\r\n";
}

// The peers are taken by value so that the coroutine owns its copy; a reference could dangle while
// the login is suspended.
asio::awaitable<std::expected<ImapSession, std::string>> login_alice(testing::MailPeers peers) {
  imap::ImapAuth auth = imap::PasswordAuth{"alicepw"};
  co_return co_await imap::connect_with_auth(peers.imap_host, static_cast<std::uint16_t>(peers.imaps_port),
                                             imap::Security::tls, "alice", std::move(auth));
}

// The runtime belongs to the process and is installed only when there is none, so the tests in
// this binary share one.
rt::Runtime& runtime() {
  if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
  return rt::process_runtime();
}

class OrganiseDovecot : public testing::MailPeersTest<> {
 protected:
  void SetUp() override {
    MailPeersTest::SetUp();
    // A skip in the base SetUp does not return from this override, so without this check the code
    // below would try to log in without a server.
    if (IsSkipped()) return;
    auto peers_copy = peers;
    op_queue_connector(peers_copy);
    pool = test::migrated_pool(dir.path());
    test::exec(pool, "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES ('" +
                         account + "', 'alice@example.test', 'A', 'imap', '2024-01-01', '2024-01-01')");
    // The checker is a session of its own, apart from those the connector opens for the queue, so
    // what it sees has really reached the server.
    checker.emplace(login());
    app.listen("db:mail_changed", [this](const nlohmann::json& payload) { events.push_back(payload); });
    ctx = OrganiseContext::with_queue(pool, app);
    // The kick is only recorded and starts no queue pass. The operations therefore wait until the
    // test calls drain(), and the local state can be checked before that without a race.
    ctx.kick = [this](db::pool::PoolHandle, std::string account_id, bool gmail) {
      kicks.emplace_back(std::move(account_id), gmail);
    };
  }

  // The connector outlives this call, so it captures the peers by value. It ignores the pool and
  // the account id it is given: any account is logged in as alice.
  static void op_queue_connector(testing::MailPeers peers) {
    ::brimlet::mail::imap_pool::install_connector(
        [peers](db::pool::PoolHandle, std::string) -> asio::awaitable<std::expected<ImapSession, SyncError>> {
          auto session = co_await login_alice(peers);
          // The login reports plain text while the pool's connector has to return a SyncError, so
          // a failed login is passed on as a connection error.
          if (!session) co_return std::unexpected(SyncError{SyncError::Kind::Connection, session.error()});
          co_return std::move(*session);
        });
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    return rt::testing::run_on(runtime().executor(), std::move(task));
  }
  ImapSession login() {
    auto session = run(login_alice(peers));
    if (!session) ADD_FAILURE() << session.error();
    return std::move(*session);
  }
  // The stem separates folders within a test, the test name separates tests and the process id
  // separates runs on one server: "src" in a process 4242 gives ORG-src-<test name>-4242.
  std::string unique(std::string_view stem) {
    return "ORG-" + std::string(stem) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
           std::to_string(::getpid());
  }

  // A server mailbox holding the messages (flags per message), and its folder row.
  void server_folder(const std::string& id, const std::string& path, const std::vector<std::string>& ids,
                     const std::string& type = "", std::vector<std::string> flags = {}) {
    auto created = run(imap::create_folder(*checker, path));
    // A failed ASSERT leaves only this helper, not the calling test, which then goes on without
    // the folder row.
    ASSERT_TRUE(created) << path << ": " << created.error();
    // Messages are appended one by one in the given order, so in a new mailbox they get UIDs 1, 2,
    // 3; the tests pass these numbers to stored() by hand.
    for (const auto& m : ids) {
      auto appended = run(imap::append_message(*checker, path, flags, plain_message(m)));
      ASSERT_TRUE(appended) << path << ": " << appended.error();
    }
    auto status = run(imap::select_folder(*checker, path));
    ASSERT_TRUE(status);
    // The row takes the server's real UIDVALIDITY, so the queue can accept the stored UIDs as
    // current. An empty type becomes SQL NULL, not an empty string.
    test::exec(pool, "INSERT INTO folders (id, account_id, name, full_path, folder_type, uid_validity, created_at, "
                     "updated_at) VALUES ('" + id + "', '" + account + "', '" + path + "', '" + path + "', " +
                         (type.empty() ? "NULL" : "'" + type + "'") + ", " + std::to_string(*status->uid_validity) +
                         ", '2024-01-01', '2024-01-01')");
  }
  // The stored copy, as the IMAP sync leaves it: the same UID and Message-ID.
  void stored(const std::string& id, const std::string& folder, const std::string& uid, const std::string& flags = "[]") {
    // The id alone fixes the rest: "a" gives the Message-ID <a@x> and the thread t-a, so the
    // server message has to be created as a@x to match.
    test::exec(pool, "INSERT INTO messages (id, account_id, message_id, thread_id, flags, created_at, updated_at) "
                     "VALUES ('" + id + "', '" + account + "', '<" + id + "@x>', 't-" + id + "', '" + flags +
                         "', '2024-01-01', '2024-01-01')");
    // The uid goes into the SQL without quotes, so the text "NULL" stores a real NULL, which is
    // how a message without a server copy is set up.
    test::exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid, flags) VALUES ('" + id + "', '" + folder +
                         "', " + uid + ", '" + flags + "')");
  }
  std::set<std::string> on_server(const std::string& path) {
    // Selecting again on each call gives the session a fresh view of the mailbox, including what
    // the queue's session changed since the last look.
    auto selected = run(imap::select_folder(*checker, path));
    EXPECT_TRUE(selected) << selected.error();
    std::set<std::string> out;
    // In an empty mailbox there is no message for 1:* to name, so the lookup is skipped.
    if (selected->exists == 0) return out;
    auto ids = run(op_queue::lookup::message_ids_of(*checker, "1:*"));
    EXPECT_TRUE(ids) << ids.error();
    // Only the Message-ID is kept, and a set merges equal ids: the result shows which messages are
    // present, not how many copies of each.
    for (const auto& entry : *ids) out.insert(entry.second);
    return out;
  }
  // Looks at message 1 only, so it suits a folder that holds a single message.
  std::set<std::string> server_flags(const std::string& path) {
    EXPECT_TRUE(run(imap::select_folder(*checker, path)));
    auto flags = run(imap::fetch_flags(*checker, "1"));
    EXPECT_TRUE(flags && flags->size() == 1);
    return {flags->front().flags.begin(), flags->front().flags.end()};
  }
  // Runs one pass for this account in the test's own flow, with a new executor and a token that
  // nobody cancels. Server checks belong after this call, since the commands themselves only queue
  // the work.
  op_queue::DrainReport drain() {
    op_queue::ImapExecutor executor;
    return run(op_queue::drain_with(executor, pool, account, rt::CancellationToken{}));
  }
  std::string q(const std::string& sql) { return test::scalar(pool, sql); }

  // Members are destroyed in reverse order, so the directory stays first: the pool's handle is
  // then released before the directory that holds its database goes away.
  test::TempDir dir;
  db::pool::PoolHandle pool;
  std::string account = "org-" + std::to_string(::getpid());
  std::optional<ImapSession> checker;
  platform::AppHandle app = platform::AppHandle::create();
  std::vector<nlohmann::json> events;
  std::vector<std::pair<std::string, bool>> kicks;
  OrganiseContext ctx;
};

// Message c is left out of the move and has to stay in the source, which shows that only the
// chosen UIDs are touched.
TEST_F(OrganiseDovecot, MovedMessagesLeaveOnlyTheTargetOnTheServer) {
  const auto src = unique("src"), dst = unique("dst");
  server_folder("src", src, {"a@x", "b@x", "c@x"});
  server_folder("dst", dst, {});
  stored("a", "src", "1");
  stored("b", "src", "2");
  stored("c", "src", "3");
  auto results = run(move_messages(ctx, {"a", "b"}, "dst", std::nullopt));
  ASSERT_TRUE(results);
  for (const auto& r : *results) EXPECT_EQ(r.outcome->status, MoveStatus::moved);
  // Two messages moved by one command give one event and one kick, not one for each message.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], nlohmann::json({{"account_id", account}}));
  EXPECT_EQ(kicks.size(), 1u);
  EXPECT_TRUE(drain().applied);
  EXPECT_EQ(on_server(dst), (std::set<std::string>{"a@x", "b@x"}));
  EXPECT_EQ(on_server(src), (std::set<std::string>{"c@x"}));
  // Both moved rows carry a UID again after the drain, so the target's new UIDs were written back.
  EXPECT_EQ(q("SELECT COUNT(*) FROM message_bridge WHERE folder_id = 'dst' AND uid IS NOT NULL"), "2");

  // Into the folder it is in: nothing written, queued or emitted, and the message stays on the server.
  auto same = run(move_message_internal(ctx, "c", "src", std::string("src")));
  // The events list is not cleared between the two moves, so a size that is still 1 below means
  // that this second call emitted nothing.
  ASSERT_TRUE(same);
  EXPECT_EQ(q("SELECT COUNT(*) FROM mail_pending_ops"), "0");
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(on_server(src), (std::set<std::string>{"c@x"}));
}

// One batch covers three ways to delete: an inbox message goes to the trash, a message already in
// the trash is removed for good, and a draft without a server copy is deleted locally.
TEST_F(OrganiseDovecot, DeleteToTrashForGoodAndLocally) {
  const auto inbox = unique("inbox"), trash = unique("trash"), drafts = unique("drafts");
  server_folder("inbox", inbox, {"in@x"}, "inbox");
  server_folder("trash", trash, {"old@x"}, "trash");
  server_folder("drafts", drafts, {}, "drafts");
  stored("in", "inbox", "1");
  stored("old", "trash", "1");
  // The draft has no UID and no message is appended for it, so there is nothing on the server to
  // delete.
  stored("draft", "drafts", "NULL");
  test::exec(pool, "UPDATE messages SET is_draft = 1, sync_status = 'draft' WHERE id = 'draft'");
  std::vector<DeleteItem> items{{"in", std::nullopt, false}, {"old", std::nullopt, false}, {"draft", std::nullopt, false}};
  // The prediction has to run before the delete: the outcome depends on the folder a message is
  // in, and the delete changes that.
  auto predicted = run(preflight_delete(pool, items));
  auto results = run(delete_messages(ctx, items));
  ASSERT_TRUE(results);
  // The order follows items, since results and predictions are both compared by index.
  const DeleteOutcome expected[] = {DeleteOutcome::trashed, DeleteOutcome::permanently_deleted,
                                    DeleteOutcome::hard_deleted};
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE((*results)[i].outcome) << i;
    EXPECT_EQ((*results)[i].outcome->outcome, expected[i]);
    EXPECT_EQ(predicted[i].outcome, expected[i]);
  }
  drain();
  EXPECT_TRUE(on_server(inbox).empty());
  // Trash started with old@x and ends with in@x, so this one comparison proves both the move into
  // it and the permanent delete.
  EXPECT_EQ(on_server(trash), (std::set<std::string>{"in@x"}));
  // Of three rows one remains: moving to the trash keeps the local message, while the two other
  // outcomes remove it.
  EXPECT_EQ(q("SELECT COUNT(*) FROM messages"), "1");
}

TEST_F(OrganiseDovecot, ReadAndFlaggedReachTheServerKeepingKeywords) {
  const auto box = unique("box");
  // The keyword contains the word Seen on purpose: code that looked for the flag by substring
  // would take this unread message for a read one.
  server_folder("box", box, {"k@x"}, "inbox", {"$NotSeen"});
  // Keywords are stored as the IMAP sync records them.
  const std::string keyword = R"(Custom("$NotSeen"))";
  // Building the array with the JSON library escapes the quotes inside the keyword, which text
  // joined by hand would have to do itself.
  stored("k", "box", "1", nlohmann::json::array({keyword}).dump());
  ASSERT_TRUE(run(set_message_flag(ctx, "k", Flag::seen, true)));
  drain();
  auto flags = server_flags(box);
  EXPECT_TRUE(flags.contains("Seen"));
  EXPECT_TRUE(flags.contains(keyword));
  // Each flag change is drained separately, so the keyword has to survive several flag updates and
  // not just one.
  ASSERT_TRUE(run(set_message_flag(ctx, "k", Flag::flagged, true)));
  drain();
  EXPECT_TRUE(server_flags(box).contains("Flagged"));
  EXPECT_TRUE(run(set_messages_read(ctx, {"k"}, false)).empty());
  drain();
  flags = server_flags(box);
  // The set compares whole names, so the keyword that ends in Seen does not count as the flag
  // itself.
  EXPECT_FALSE(flags.contains("Seen"));
  EXPECT_TRUE(flags.contains(keyword));
  // The stored list is compared as text, so its order counts: the keyword was there first, Seen
  // came and went, and Flagged was added behind it.
  EXPECT_EQ(q("SELECT flags FROM message_bridge WHERE message_id = 'k'"), nlohmann::json::array({keyword, "Flagged"}).dump());
}

TEST_F(OrganiseDovecot, ArchiveLandsInTheArchiveFolder) {
  const auto box = unique("box"), archive = unique("archive");
  server_folder("box", box, {"r@x"}, "inbox");
  // The command below is given no target folder; this row, the only one of type archive, is where
  // the message is expected to land.
  server_folder("arch", archive, {}, "archive");
  stored("r", "box", "1");
  auto done = run(archive_messages_internal(ctx, {"r"}, std::nullopt));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->archived, std::vector<std::string>{"r"});
  drain();
  // The message must appear in the archive and be gone from the inbox; a copy without the removal
  // would pass this check but fail the next.
  EXPECT_EQ(on_server(archive), (std::set<std::string>{"r@x"}));
  EXPECT_TRUE(on_server(box).empty());
}

}  // namespace
}  // namespace brimlet::commands::mail
