/*
 * Gives each draft test a fresh migrated database, an account row and an event log, and reaches
 * the server by two separate routes. Commands under test use the connector that SetUp installs for
 * the pooled sessions, while assertions look at mailboxes through the checker session. Coroutines
 * run on one process-wide runtime with the test thread waiting in run, and effects that arrive
 * later from detached pushes are awaited by polling with eventually.
 */
#pragma once
// The draft commands against Dovecot: the account's pooled sessions log in as alice (straight to the server, or
// through a relay when a test fixture puts one in between), the queue's application handle hears "draft-push" and
// "db:mail_changed", and a second plain session checks the server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/app_state.h"
#include "commands/compose/drafts.h"
#include "data_root/data_root.h"
#include "mail/imap_client/caps.h"
#include "mail/imap_client/flags_search.h"
#include "mail/imap_client/header_fetch.h"
#include "mail/imap_client/body_fetch.h"
#include "mail/imap_client/login.h"
#include "mail/imap_client/mutations.h"
#include "mail/imap_pool/connector.h"
#include "mail/imap_pool/imap_pool.h"
#include "mail/op_queue/runner.h"
#include "mail/outbox/draft_push_state.h"
#include "mail/outbox/push_token.h"
#include "rt/runtime.h"
#include "support/alice_imap.h"
#include "support/peers_test.h"
#include "unit/db/db_test_support.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::mail::outbox {

using imap_client::ImapSession;
using testing::login_alice;
using rt::testing::run_on;
using sync::provider::SyncError;

inline rt::Runtime& runtime() {
  if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
  return rt::process_runtime();
}

inline compose::ComposeRequest request(const std::string& subject, const std::string& body) {
  compose::ComposeRequest r;
  r.to_addr = {{"bob@example.test", std::string("밥")}};
  r.subject = subject;
  r.body_text = body;
  return r;
}

class DraftsDovecot : public testing::MailPeersTest<> {
 protected:
  void SetUp() override {
    MailPeersTest::SetUp();
    // The base class may skip the test; the pool and the checker then stay unset, which is why
    // TearDown repeats this check.
    if (IsSkipped()) return;
    testing::install_alice_connector(peers, push_port());
    // Static, so one data root serves the whole process and outlives each fixture. Files left by
    // earlier tests stay in it, so tests compare counts before and after instead of expecting
    // zero.
    static test::TempDir root;
    data_root::set(root.path());
    pool = test::migrated_pool(dir.path());
    test::exec(pool, "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES ('" +
                         account + "', 'alice@example.test', 'Alice', 'imap', '2024-01-01', '2024-01-01')");
    state = std::make_shared<app::AppState>(app::AppState{pool, app});
    op_queue::set_app_handle(app);
    // A push started by a test may still report after the test has ended (it runs detached, as in the program):
    // the listener owns what it writes to, never the fixture.
    for (auto name : {"draft-push", "db:mail_changed"}) {
      // The account id is the same for every test in a process, so this filter does not separate
      // tests; the separate log per fixture does. The dump writes keys in sorted order, which lets
      // tests search for a run of neighbouring fields.
      auto record = [recorded = recorded, account = account, name = std::string(name)](const nlohmann::json& payload) {
        if (payload.value("account_id", "") != account) return;
        std::lock_guard lock(recorded->mutex);
        recorded->events.push_back(name + " " + payload.dump());
      };
      app.listen(name, record);
    }
    // Logs in to the server's own port, not push_port(), so a relay in between can neither disturb
    // nor see the checks.
    auto session = run(login_alice(peers, peers.imaps_port));
    ASSERT_TRUE(session.has_value()) << session.error();
    checker.emplace(std::move(*session));
  }
  void TearDown() override {
    if (!IsSkipped()) imap_pool::close_account(account);
  }

  // Where the pushes' sessions connect: the server itself unless a fixture puts a relay in between.
  virtual int push_port() { return peers.imaps_port; }

  template <typename T>
  T run(asio::awaitable<T> task) {
    return run_on(runtime().executor(), std::move(task));
  }
  // Builds a name such as DR-Drafts-SomeTest-4242, keeping tests and runs apart on a server they
  // share. It must be called while a test is running.
  std::string unique(std::string_view stem) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return "DR-" + std::string(stem) + "-" + info->name() + "-" + std::to_string(::getpid());
  }
  // Selects the new mailbox to learn its UIDVALIDITY and stores that in the local row, so both
  // sides agree on the folder's generation. Id and path go into the SQL unescaped and must hold no
  // quotes.
  void server_folder(const std::string& id, const std::string& path, const std::string& type) {
    EXPECT_TRUE(run(imap_client::create_folder(*checker, path)));
    auto status = run(imap_client::select_folder(*checker, path));
    ASSERT_TRUE(status);
    test::exec(pool, "INSERT INTO folders (id, account_id, name, full_path, folder_type, uid_validity, total, "
                     "created_at, updated_at) VALUES ('" + id + "', '" + account + "', '" + path + "', '" + path +
                     "', '" + type + "', " + std::to_string(*status->uid_validity) + ", 0, 'x', 'x')");
  }
  // Leaves the folder selected on the checker, and the tests' following fetches by UID rely on
  // that.
  std::vector<std::uint32_t> uids(const std::string& path) {
    auto status = run(imap_client::select_folder(*checker, path));
    EXPECT_TRUE(status) << status.error();
    auto found = run(imap_client::uid_search_query(*checker, "ALL"));
    EXPECT_TRUE(found) << found.error();
    return found.value_or(std::vector<std::uint32_t>{});
  }
  std::string q(const std::string& sql) { return test::scalar(pool, sql); }
  // Sleeps at most 2000 × 10 ms = 20 s, plus the time the checks take, then tries a last time
  // after the final sleep.
  bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }
  std::vector<std::string> heard() {
    std::lock_guard lock(recorded->mutex);
    return recorded->events;
  }

  // Declared before the pool, so it is destroyed after the fixture's pool handle.
  test::TempDir dir;
  db::pool::PoolHandle pool;
  platform::AppHandle app = platform::AppHandle::create();
  std::shared_ptr<app::AppState> state;
  std::string account = "acc-" + std::to_string(::getpid());
  std::optional<ImapSession> checker;
  struct Recorded {
    std::mutex mutex;
    std::vector<std::string> events;
  };
  std::shared_ptr<Recorded> recorded = std::make_shared<Recorded>();
};

}  // namespace brimlet::mail::outbox
