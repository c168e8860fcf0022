/*
 * Each test builds its own store and event counter in SetUp, then passes context() to a command
 * and drives the returned coroutine to its end with run(). The context's callbacks write back into
 * the fixture: opens, triggers and kicks record what a command asked for, while events counts its
 * db:mail_changed notices. Tests compare these counters with the rows read through q(), so a
 * refusal shows up as counters that did not move. The callbacks capture the fixture by pointer, so
 * a context must not outlive its test.
 */
#pragma once
// The folder command bodies against a migrated store, a scripted IMAP peer standing in for the server, a
// recording Gmail label service and a recording sync trigger.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/mail/folder_commands.h"
#include "db/sqlite.h"
#include "fakes/imap/scripted_server.h"
#include "mail/connection/connect.h"
#include "rt/clock.h"
#include "sync/imap_provider/sessions.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "unit/db/db_test_support.h"

namespace brimlet::commands::mail::testing {

using namespace std::chrono_literals;
using brimlet::testing::ScriptedImapServer;

// Label calls answered from a script; every call is recorded.
class FakeLabels final : public GmailLabels {
 public:
  // Filled before failure is consulted, so a refused call is listed as well.
  std::vector<std::string> calls;
  // Stays in force for all later calls until a test resets it; it is not consumed by the first
  // one.
  std::optional<GmailError> failure;

  asio::awaitable<std::expected<GmailLabel, GmailError>> create_label(db::pool::PoolHandle, std::string account,
                                                                     std::string name) override {
    calls.push_back("create " + account + " " + name);
    if (failure) co_return std::unexpected(*failure);
    // The id is the same whatever the name, so a test can find the created row by full_path
    // 'Label_9'.
    co_return GmailLabel{"Label_9", name, "user"};
  }
  asio::awaitable<std::expected<GmailLabel, GmailError>> rename_label(db::pool::PoolHandle, std::string account,
                                                                     std::string id, std::string name) override {
    calls.push_back("rename " + account + " " + id + " " + name);
    if (failure) co_return std::unexpected(*failure);
    co_return GmailLabel{id, name, "user"};
  }
  asio::awaitable<std::expected<void, GmailError>> delete_label(db::pool::PoolHandle, std::string account,
                                                               std::string id) override {
    calls.push_back("delete " + account + " " + id);
    if (failure) co_return std::unexpected(*failure);
    co_return std::expected<void, GmailError>();
  }
};

class FolderCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool = test::migrated_pool(dir.path());
    test::exec(pool,
               "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES "
               "('acc', 'a@example.org', 'A', 'imap', 'c', 'u'), ('gacc', 'g@example.org', 'G', 'gmail', 'c', 'u'),"
               "('other', 'o@example.org', 'O', 'imap', 'c', 'u')");
    add("inbox", "acc", "INBOX", "inbox");
    // Registered after the seeding; add() writes plain SQL and raises no event, so a test starts
    // with events at 0.
    app.listen("db:mail_changed", [this](const nlohmann::json&) { ++events; });
  }

  void add(const std::string& id, const std::string& account, const std::string& path, const char* type = nullptr,
           bool local = false, const std::string& delimiter = "/") {
    // The path fills both name and full_path, and a null type becomes SQL NULL, not an empty
    // string. Values are pasted in as they are, so they must hold no single quote.
    test::exec(pool, "INSERT INTO folders (id, account_id, name, full_path, folder_type, delimiter, is_local, "
                     "created_at, updated_at) VALUES ('" + id + "', '" + account + "', '" + path + "', '" + path +
                         "', " + (type ? "'" + std::string(type) + "'" : std::string("NULL")) + ", '" + delimiter +
                         "', " + (local ? "1" : "0") + ", 'c', 'u')");
  }

  std::string q(const std::string& sql) { return test::scalar(pool, sql); }

  // The context with the server at `server` (none: every connect fails).
  FolderContext context(ScriptedImapServer* server = nullptr) {
    FolderContext ctx;
    ctx.pool = pool;
    ctx.app = app;
    ctx.gmail = labels;
    // The server pointer is held unowned: the scripted server has to live until run() returns.
    ctx.open_imap = [this, server](db::pool::PoolHandle, std::string)
        -> asio::awaitable<std::expected<brimlet::mail::imap_client::ImapSession, sync::provider::SyncError>> {
      // Counted before the null check, so even an attempt that is bound to fail proves that the
      // command tried to connect.
      ++opens;
      if (!server) co_return std::unexpected(sync::provider::SyncError::connection("refused"));
      auto stream = co_await brimlet::mail::connection::connect_tcp(
          "imap", "127.0.0.1", server->port(), rt::system_clock().now() + 30s,
          std::make_shared<brimlet::mail::connection::StageCell>(), rt::system_clock());
      if (!stream) co_return std::unexpected(sync::provider::SyncError::connection(stream.error()));
      co_return brimlet::mail::imap_client::ImapSession(std::move(*stream), rt::system_clock());
    };
    ctx.trigger = [this](std::string account) -> asio::awaitable<std::string> {
      triggers.push_back(account);
      co_return std::string("NoSchedule");
    };
    ctx.kick = [this](db::pool::PoolHandle, std::string account, bool gmail) {
      kicks.push_back(account + (gmail ? " gmail" : " imap"));
    };
    return ctx;
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    return rt::block_on(runtime.executor(), std::move(task));
  }

  // Declared ahead of the pool: members are destroyed in reverse order, so the pool handle goes
  // before the directory its database lives in.
  test::TempDir dir;
  db::pool::PoolHandle pool;
  platform::AppHandle app = platform::AppHandle::create();
  std::shared_ptr<FakeLabels> labels = std::make_shared<FakeLabels>();
  rt::Runtime runtime{2};
  int events = 0;
  int opens = 0;
  std::vector<std::string> triggers;
  std::vector<std::string> kicks;
};

// The greeting, the given exchange, and the LOGOUT every bracket ends with.
inline std::vector<std::string> session_script(std::vector<std::string> exchange) {
  // A two-line exchange gives seven lines: the greeting, the two given, then four for LOGOUT and
  // the close. The $ sits where IMAP puts the command's tag.
  std::vector<std::string> script{"S: * OK ready"};
  for (auto& line : exchange) script.push_back(std::move(line));
  script.push_back("C: LOGOUT");
  script.push_back("S: * BYE bye");
  script.push_back("S: $ OK done");
  script.push_back("CLOSE");
  return script;
}

}  // namespace brimlet::commands::mail::testing
