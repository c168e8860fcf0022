// The IMAP executor driven by the drain loop against Dovecot; a second plain session checks the server after
// each drain.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <set>

#include "mail/imap_client/caps.h"
#include "mail/imap_client/flags_search.h"
#include "mail/imap_client/login.h"
#include "mail/imap_client/mutations.h"
#include "mail/imap_pool/connector.h"
#include "mail/op_queue/blobs.h"
#include "mail/op_queue/drain.h"
#include "mail/op_queue/imap_executor.h"
#include "mail/op_queue/imap_lookup.h"
#include "mail/op_queue/runner.h"
#include "platform/app_handle.h"
#include "rt/runtime.h"
#include "support/peers_test.h"
#include "unit/db/db_test_support.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::mail::op_queue {
namespace {

using imap_client::ImapSession;
using sync::provider::SyncError;
using rt::testing::run_on;

std::string plain_message(std::string_view message_id, std::string_view subject) {
  return "From: Carol <carol@example.test>\r\nTo: alice@example.test\r\nSubject: " + std::string(subject) +
         "\r\nMessage-ID: <" + std::string(message_id) + ">\r\nMIME-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\nHello there.\r\n";
}

asio::awaitable<std::expected<ImapSession, std::string>> login_alice(testing::MailPeers peers) {
  imap_client::ImapAuth auth = imap_client::PasswordAuth{"alicepw"};
  co_return co_await imap_client::connect_with_auth(peers.imap_host, static_cast<std::uint16_t>(peers.imaps_port),
                                                    imap_client::Security::tls, "alice", std::move(auth));
}

rt::Runtime& runtime() {
  if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
  return rt::process_runtime();
}

class OpQueueDovecot : public testing::MailPeersTest<> {
 protected:
  void SetUp() override {
    MailPeersTest::SetUp();
    if (IsSkipped()) return;
    auto peers_copy = peers;
    imap_pool::install_connector([peers_copy](db::pool::PoolHandle, std::string)
                                     -> asio::awaitable<std::expected<ImapSession, SyncError>> {
      auto session = co_await login_alice(peers_copy);
      if (!session) co_return std::unexpected(SyncError{SyncError::Kind::Connection, session.error()});
      co_return std::move(*session);
    });
    pool = test::migrated_pool(dir.path());
    test::exec(pool, "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES "
                     "('" + account + "', 'alice@example.test', 'A', 'imap', '2024-01-01', '2024-01-01')");
    checker.emplace(login());
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    return run_on(runtime().executor(), std::move(task));
  }

  ImapSession login() {
    auto session = run(login_alice(peers));
    if (!session) ADD_FAILURE() << session.error();
    return std::move(*session);
  }

  std::string unique(std::string_view stem) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return "OQ-" + std::string(stem) + "-" + info->name() + "-" + std::to_string(::getpid());
  }

  // A server mailbox with the messages, and its folder row with the server's UIDVALIDITY.
  std::uint32_t server_folder(const std::string& id, const std::string& path, const std::vector<std::string>& messages,
                              const std::string& type = "") {
    EXPECT_TRUE(run(imap_client::create_folder(*checker, path)));
    for (const auto& m : messages) EXPECT_TRUE(run(imap_client::append_message(*checker, path, {}, m)));
    auto status = run(imap_client::select_folder(*checker, path));
    EXPECT_TRUE(status);
    test::exec(pool, "INSERT INTO folders (id, account_id, name, full_path, folder_type, uid_validity, created_at, "
                     "updated_at) VALUES ('" + id + "', '" + account + "', '" + path + "', '" + path + "', " +
                     (type.empty() ? "NULL" : "'" + type + "'") + ", " + std::to_string(*status->uid_validity) +
                     ", '2024-01-01', '2024-01-01')");
    return *status->uid_validity;
  }

  void add_message(const std::string& id, const std::string& header_id, const std::string& status = "synced") {
    test::exec(pool, "INSERT INTO messages (id, account_id, message_id, thread_id, sync_status, created_at, updated_at) "
                     "VALUES ('" + id + "', '" + account + "', '" + header_id + "', 't', '" + status +
                     "', '2024-01-01', '2024-01-01')");
  }

  // Cleaned Message-IDs in a mailbox, by the checking session.
  std::map<std::string, std::vector<std::uint32_t>> on_server(const std::string& path) {
    auto selected = run(imap_client::select_folder(*checker, path));
    EXPECT_TRUE(selected) << selected.error();
    std::map<std::string, std::vector<std::uint32_t>> out;
    if (selected->exists == 0) return out;
    auto ids = run(lookup::message_ids_of(*checker, "1:*"));
    EXPECT_TRUE(ids) << ids.error();
    for (const auto& [uid, id] : *ids) out[id].push_back(uid);
    return out;
  }

  std::int64_t enqueue(const NewOp& op) {
    auto tx = run(db::pool::begin_immediate(pool));
    auto id = enqueue_in_tx(tx->conn(), account, op);
    EXPECT_TRUE(id) << id.error().text();
    EXPECT_TRUE(tx->commit());
    return *id;
  }

  DrainReport drain() {
    ImapExecutor executor;
    return run(drain_with(executor, pool, account, rt::CancellationToken{}));
  }

  test::TempDir dir;
  db::pool::PoolHandle pool;
  std::string account = "acc-" + std::to_string(::getpid());
  std::optional<ImapSession> checker;
};

TEST_F(OpQueueDovecot, QueuedMoveOfThreeMessagesDrains) {
  const auto source = unique("src");
  const auto target = unique("dst");
  const auto validity = server_folder("src", source, {plain_message("a1@x", "one"), plain_message("a2@x", "two"),
                                                      plain_message("a3@x", "three"), plain_message("stay@x", "four")});
  server_folder("dst", target, {});
  MovePayload move{{}, "dst", target};
  for (int i = 1; i <= 3; ++i) {
    const std::string m = "m" + std::to_string(i);
    add_message(m, "a" + std::to_string(i) + "@x");
    // The local move already happened: the message sits in the target without a UID.
    test::exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid) VALUES ('" + m + "', 'dst', NULL)");
    move.items.push_back({m, static_cast<std::uint32_t>(i), "<a" + std::to_string(i) + "@x>"});
  }
  const auto id = enqueue(NewOp{"src", std::nullopt, to_json_value(move), OpKind::Move});
  EXPECT_EQ(test::scalar(pool, "SELECT source_uid_validity FROM mail_pending_ops"), std::to_string(validity));

  auto report = drain();
  EXPECT_EQ(report.done, 1u);
  EXPECT_TRUE(report.applied);
  EXPECT_TRUE(report.moved);
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM mail_pending_ops WHERE id = " + std::to_string(id)), "0");

  auto in_source = on_server(source);
  auto in_target = on_server(target);
  EXPECT_EQ(in_source.size(), 1u);
  EXPECT_TRUE(in_source.contains("stay@x"));
  ASSERT_EQ(in_target.size(), 3u);
  for (int i = 1; i <= 3; ++i) {
    const std::string m = "m" + std::to_string(i);
    EXPECT_EQ(test::scalar(pool, "SELECT uid FROM message_bridge WHERE message_id = '" + m + "' AND folder_id = 'dst'"),
              std::to_string(in_target["a" + std::to_string(i) + "@x"].front()));
  }
}

TEST_F(OpQueueDovecot, StaleSourceGenerationSendsNothingAndUndoesTheMove) {
  const auto source = unique("src");
  const auto target = unique("dst");
  server_folder("src", source, {plain_message("b1@x", "one")});
  server_folder("dst", target, {});
  add_message("m1", "b1@x");
  test::exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid) VALUES ('m1', 'dst', NULL)");
  enqueue(NewOp{"src", "m1", to_json_value(MovePayload{{{"m1", 1u, "b1@x"}}, "dst", target}), OpKind::Move});
  // Another client recreated the mailbox meanwhile: the stored generation no longer matches.
  test::exec(pool, "UPDATE mail_pending_ops SET source_uid_validity = source_uid_validity - 1");

  auto report = drain();
  EXPECT_EQ(report.dropped, 1u);
  EXPECT_FALSE(report.applied);
  EXPECT_EQ(on_server(source).size(), 1u);
  EXPECT_TRUE(on_server(target).empty());
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM mail_pending_ops"), "0");
  // The stored UID belongs to another generation: the message comes back without it, for the sync to match.
  EXPECT_EQ(test::scalar(pool, "SELECT folder_id FROM message_bridge WHERE message_id = 'm1'"), "src");
}

TEST_F(OpQueueDovecot, MoveIntoADeletedTargetIsUndoneAtTheRejectionLimit) {
  const auto source = unique("src");
  server_folder("src", source, {plain_message("c1@x", "one")});
  // The target row is still known locally, but another client deleted the mailbox on the server.
  test::exec(pool, "INSERT INTO folders (id, account_id, name, full_path, uid_validity, created_at, updated_at) VALUES "
                   "('dst', '" + account + "', 'gone', '" + unique("gone") + "', 5, '2024-01-01', '2024-01-01')");
  add_message("m1", "c1@x");
  test::exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid) VALUES ('m1', 'dst', NULL)");
  const auto id = enqueue(NewOp{"src", "m1", to_json_value(MovePayload{{{"m1", 1u, "c1@x"}}, "dst", "gone"}), OpKind::Move});
  test::exec(pool, "UPDATE mail_pending_ops SET attempts = 6 WHERE id = " + std::to_string(id));

  auto report = drain();
  EXPECT_EQ(report.rejected, 1u);
  EXPECT_EQ(test::scalar(pool, "SELECT attempts FROM mail_pending_ops WHERE id = " + std::to_string(id)), "7");
  report = drain();  // the eighth rejection
  EXPECT_EQ(report.dropped, 1u);
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM mail_pending_ops"), "0");
  EXPECT_EQ(test::scalar(pool, "SELECT folder_id || ':' || COALESCE(uid, 'none') FROM message_bridge WHERE message_id = 'm1'"),
            "src:1");
  EXPECT_EQ(on_server(source).size(), 1u);
}

TEST_F(OpQueueDovecot, ExpungeByMessageIdTakesOnlyTheExactNewestCopy) {
  const auto box = unique("box");
  server_folder("box", box, {plain_message("dup@x", "older copy"), plain_message("predup@x", "contains it"),
                             plain_message("dup@x", "deleted copy"), plain_message("k@x", "by uid")});
  enqueue(NewOp::expunge("box", {{4}, {"<dup@x>"}, {"gone"}}));
  auto report = drain();
  EXPECT_EQ(report.done, 1u);
  auto left = on_server(box);
  EXPECT_EQ(left["dup@x"], (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(left["predup@x"].size(), 1u);
  EXPECT_FALSE(left.contains("k@x"));
}

TEST_F(OpQueueDovecot, SentCopyIsUploadedOnce) {
  const auto sent = unique("sent");
  server_folder("sent", sent, {}, "sent");
  add_message("s1", "sent1@x", "sent");
  test::exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid) VALUES ('s1', 'sent', NULL)");
  auto blob = write_blob_in(dir.path() / "pending_append", plain_message("sent1@x", "sent"));
  ASSERT_TRUE(blob);
  AppendSentPayload payload{"s1", "sent", sent, "<sent1@x>", *blob, {}};
  enqueue(NewOp::append_sent(payload));
  auto report = drain();
  EXPECT_EQ(report.done, 1u);
  EXPECT_FALSE(report.applied);
  EXPECT_FALSE(std::filesystem::exists(*blob));
  auto copies = on_server(sent);
  ASSERT_EQ(copies["sent1@x"].size(), 1u);
  EXPECT_EQ(test::scalar(pool, "SELECT sync_status FROM messages WHERE id = 's1'"), "synced");
  EXPECT_EQ(test::scalar(pool, "SELECT uid FROM message_bridge WHERE message_id = 's1'"),
            std::to_string(copies["sent1@x"].front()));
  auto flags = run(imap_client::fetch_flags(*checker, std::to_string(copies["sent1@x"].front())));
  ASSERT_TRUE(flags && flags->size() == 1);
  EXPECT_NE(std::find(flags->front().flags.begin(), flags->front().flags.end(), "Seen"), flags->front().flags.end());

  // The same upload queued again (a rerun after a crash): found by the probe, no second copy.
  auto again = write_blob_in(dir.path() / "pending_append", plain_message("sent1@x", "sent"));
  payload.blob_path = *again;
  enqueue(NewOp::append_sent(payload));
  EXPECT_EQ(drain().done, 1u);
  EXPECT_EQ(on_server(sent)["sent1@x"].size(), 1u);
}

TEST_F(OpQueueDovecot, DirtyReadMarksReachTheServerAndClear) {
  const auto box = unique("flags");
  server_folder("fl", box, {plain_message("f1@x", "one"), plain_message("f2@x", "two")});
  add_message("f1", "f1@x");
  add_message("f2", "f2@x");
  test::exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid, is_read, is_flagged, flags_dirty) VALUES "
                   "('f1', 'fl', 1, 1, 1, 1), ('f2', 'fl', 2, 1, 0, 1)");
  auto report = drain();
  EXPECT_EQ(report.flags, 2u);
  EXPECT_EQ(test::scalar(pool, "SELECT COUNT(*) FROM message_bridge WHERE flags_dirty <> 0"), "0");
  ASSERT_TRUE(run(imap_client::select_folder(*checker, box)));
  auto flags = run(imap_client::fetch_flags(*checker, "1:2"));
  ASSERT_TRUE(flags);
  std::set<std::string> first(flags->at(0).flags.begin(), flags->at(0).flags.end());
  EXPECT_TRUE(first.contains("Seen") && first.contains("Flagged"));
  std::set<std::string> second(flags->at(1).flags.begin(), flags->at(1).flags.end());
  EXPECT_TRUE(second.contains("Seen") && !second.contains("Flagged"));
}

}  // namespace
}  // namespace brimlet::mail::op_queue
