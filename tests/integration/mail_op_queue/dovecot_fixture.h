/*
 * Gives each test a migrated database of its own with one account row, and the means to drain that
 * account's queue against a Dovecot server. The queue's sessions connect through the connector
 * installed in SetUp, on the port queue_port() names, while the checking session goes straight to
 * the server and so stays out of what a relay counts or holds. A test creates mailboxes with
 * matching rows, enqueues an operation, calls drain() and then compares the store with
 * on_server().
 */
#pragma once
// Drives the queue's IMAP executor against Dovecot: the account's pooled sessions log in as alice (straight to the
// server, or through a relay when the test starts one first), and a second plain session checks the server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <map>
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
#include "support/alice_imap.h"
#include "support/peers_test.h"
#include "unit/db/db_test_support.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::mail::op_queue {

using imap_client::ImapSession;
using testing::login_alice;
using sync::provider::SyncError;
using rt::testing::run_on;

inline std::string plain_message(std::string_view message_id, std::string_view subject) {
  return "From: Carol <carol@example.test>\r\nTo: alice@example.test\r\nSubject: " + std::string(subject) +
         "\r\nMessage-ID: <" + std::string(message_id) + ">\r\nMIME-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\nHello there.\r\n";
}

// The first caller installs the runtime and later tests of the same process reuse it; one that is
// already installed is left in place.
inline rt::Runtime& runtime() {
  if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
  return rt::process_runtime();
}

class OpQueueDovecot : public testing::MailPeersTest<> {
 protected:
  void SetUp() override {
    MailPeersTest::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check the lines
    // below would go on to connect to the server.
    if (IsSkipped()) return;
    // queue_port() is virtual and is asked here, not in a constructor, so an override takes
    // effect. A fixture with a relay needs its port ready by this point.
    testing::install_alice_connector(peers, queue_port());
    pool = test::migrated_pool(dir.path());
    test::exec(pool, "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES "
                     "('" + account + "', 'alice@example.test', 'A', 'imap', '2024-01-01', '2024-01-01')");
    checker.emplace(login());
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    return run_on(runtime().executor(), std::move(task));
  }

  // Where the queue's sessions connect: the server itself unless a test fixture puts a relay in between.
  virtual int queue_port() { return peers.imaps_port; }

  ImapSession login() {
    auto session = run(login_alice(peers, peers.imaps_port));
    if (!session) ADD_FAILURE() << session.error();
    return std::move(*session);
  }

  // Mailboxes belong to the one alice account, so names carry the test's name and the process id:
  // stem src in a test Foo of process 42 gives OQ-src-Foo-42. Within one test the stems have to
  // differ.
  std::string unique(std::string_view stem) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return "OQ-" + std::string(stem) + "-" + info->name() + "-" + std::to_string(::getpid());
  }

  // A server mailbox with the messages, and its folder row with the server's UIDVALIDITY.
  std::uint32_t server_folder(const std::string& id, const std::string& path, const std::vector<std::string>& messages,
                              const std::string& type = "") {
    auto created = run(imap_client::create_folder(*checker, path));
    EXPECT_TRUE(created) << path << ": " << created.error();
    // Messages are appended one after another, so their UIDs rise in the order of the vector.
    for (const auto& m : messages) {
      auto appended = run(imap_client::append_message(*checker, path, {}, m));
      EXPECT_TRUE(appended) << path << ": " << appended.error();
    }
    auto status = run(imap_client::select_folder(*checker, path));
    EXPECT_TRUE(status);
    // The values are joined into the SQL unescaped, so ids and paths must not contain a single
    // quote. An empty type is stored as NULL, not as an empty string.
    test::exec(pool, "INSERT INTO folders (id, account_id, name, full_path, folder_type, uid_validity, created_at, "
                     "updated_at) VALUES ('" + id + "', '" + account + "', '" + path + "', '" + path + "', " +
                     (type.empty() ? "NULL" : "'" + type + "'") + ", " + std::to_string(*status->uid_validity) +
                     ", '2024-01-01', '2024-01-01')");
    return *status->uid_validity;
  }

  // Adds the message alone, with no folder membership; a test that needs one inserts the
  // message_bridge row itself. The header id is stored exactly as given, and all messages added
  // here share thread t.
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
    // An empty mailbox has no message for the range 1:* to name, so it is answered before any
    // lookup.
    if (selected->exists == 0) return out;
    auto ids = run(lookup::message_ids_of(*checker, "1:*"));
    EXPECT_TRUE(ids) << ids.error();
    // Copies with the same Message-ID gather under one key, so a message that was moved or
    // appended twice shows as a list of two UIDs.
    for (const auto& [uid, id] : *ids) out[id].push_back(uid);
    return out;
  }

  // The row is written in an immediate transaction and committed before the id is returned, so a
  // drain() that follows can see it.
  std::int64_t enqueue(const NewOp& op) {
    auto tx = run(db::pool::begin_immediate(pool));
    auto id = enqueue_in_tx(tx->conn(), account, op);
    EXPECT_TRUE(id) << id.error().text();
    EXPECT_TRUE(tx->commit());
    return *id;
  }

  // Each call is one pass with a new executor, so no executor state carries over from an earlier
  // pass. Nothing here keeps a handle on the token, so the pass is not cancelled.
  DrainReport drain() {
    ImapExecutor executor;
    return run(drain_with(executor, pool, account, rt::CancellationToken{}));
  }

  // Members are destroyed in reverse order, so the checking session and the pool go before the
  // directory that holds the database.
  test::TempDir dir;
  db::pool::PoolHandle pool;
  std::string account = "acc-" + std::to_string(::getpid());
  std::optional<ImapSession> checker;
};

}  // namespace brimlet::mail::op_queue
