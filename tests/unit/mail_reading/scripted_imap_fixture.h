#pragma once
// New IMAP sessions of the tests' account come from the next scripted server in line; `refuse_login` makes the
// connection fail as a refused login instead. `session_clock` times the sessions' command limits.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>

#include "fakes/imap/scripted_server.h"
#include "mail/connection/connect.h"
#include "mail/imap_pool/connector.h"
#include "mail/imap_pool/imap_pool.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "unit/db/db_test_support.h"

namespace brimlet::testing {

class ScriptedImapAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    using namespace std::chrono_literals;
    using brimlet::mail::imap_client::ImapSession;
    using sync::provider::SyncError;
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
    pool = test::migrated_pool(dir.path());
    account = "acct-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    test::exec(pool, "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES ('" +
                         account + "', 'a@localhost', 'A', 'imap', 'now', 'now')");
    brimlet::mail::imap_pool::install_connector(
        [this](db::pool::PoolHandle, std::string) -> asio::awaitable<std::expected<ImapSession, SyncError>> {
          if (refused()) co_return std::unexpected(SyncError::auth("AUTHENTICATIONFAILED bad password"));
          auto session = co_await next_session();
          if (!session) co_return std::unexpected(SyncError::connection(session.error()));
          co_return std::move(*session);
        });
  }

  // The connector and the sessions parked for the account refer to this fixture: a later test must meet neither.
  void TearDown() override {
    brimlet::mail::imap_pool::install_connector({});
    // Dropped without a LOGOUT: their command limits may run on a clock of this fixture.
    (void)brimlet::mail::imap_pool::IMAP_POOL().tables().close_account(account);
  }

  // The account's INBOX row at UIDVALIDITY 5, the generation the scripts announce.
  void add_inbox() {
    test::exec(pool, "INSERT INTO folders (id, account_id, name, full_path, folder_type, uid_validity, created_at, "
                     "updated_at) VALUES ('inbox', '" + account + "', 'INBOX', 'INBOX', 'inbox', 5, 'now', 'now')");
  }

  bool refused() {
    std::lock_guard lock(mutex);
    return refuse_login;
  }

  // A session on the next scripted server in line, past any login; the failure text when none is left.
  asio::awaitable<std::expected<brimlet::mail::imap_client::ImapSession, std::string>> next_session() {
    using namespace std::chrono_literals;
    std::optional<std::uint16_t> port;
    {
      std::lock_guard lock(mutex);
      ++sessions_opened;
      if (!ports.empty()) {
        port = ports.front();
        ports.pop_front();
      }
    }
    if (!port) co_return std::unexpected(std::string("no scripted server left"));
    auto stream = co_await brimlet::mail::connection::connect_tcp(
        "imap", "127.0.0.1", *port, rt::system_clock().now() + 30s,
        std::make_shared<brimlet::mail::connection::StageCell>(), rt::system_clock());
    if (!stream) co_return std::unexpected(std::string("connect failed"));
    co_return brimlet::mail::imap_client::ImapSession(std::move(*stream), *session_clock);
  }

  template <typename T>
  T block(asio::awaitable<T> task) {
    return rt::block_on(rt::process_runtime().executor(), std::move(task));
  }

  test::TempDir dir;
  db::pool::PoolHandle pool;
  std::string account;
  std::mutex mutex;
  std::deque<std::uint16_t> ports;
  bool refuse_login = false;
  int sessions_opened = 0;
  rt::Clock* session_clock = &rt::system_clock();
};

}  // namespace brimlet::testing
