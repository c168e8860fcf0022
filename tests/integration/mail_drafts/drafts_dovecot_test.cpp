// The draft commands against Dovecot: a save leaves exactly one copy in Drafts (with the token header) bound to the
// row, a changed save replaces it, a discard removes copy and row, and a Trash copy goes through the queue with
// \Seen \Draft and without the token header. A second plain session checks the server.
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
#include "mail/op_queue/drain.h"
#include "mail/op_queue/imap_executor.h"
#include "mail/op_queue/runner.h"
#include "mail/outbox/draft_push_state.h"
#include "mail/outbox/push_token.h"
#include "rt/runtime.h"
#include "support/peers_test.h"
#include "unit/db/db_test_support.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::mail::outbox {
namespace {

using imap_client::ImapSession;
using rt::testing::run_on;
using sync::provider::SyncError;

asio::awaitable<std::expected<ImapSession, std::string>> login_alice(testing::MailPeers peers) {
  imap_client::ImapAuth auth = imap_client::PasswordAuth{"alicepw"};
  co_return co_await imap_client::connect_with_auth(peers.imap_host, static_cast<std::uint16_t>(peers.imaps_port),
                                                    imap_client::Security::tls, "alice", std::move(auth));
}

rt::Runtime& runtime() {
  if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
  return rt::process_runtime();
}

compose::ComposeRequest request(const std::string& subject, const std::string& body) {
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
    if (IsSkipped()) return;
    auto peers_copy = peers;
    imap_pool::install_connector([peers_copy](db::pool::PoolHandle, std::string)
                                     -> asio::awaitable<std::expected<ImapSession, SyncError>> {
      auto session = co_await login_alice(peers_copy);
      if (!session) co_return std::unexpected(SyncError{SyncError::Kind::Connection, session.error()});
      co_return std::move(*session);
    });
    static test::TempDir root;
    data_root::set(root.path());
    pool = test::migrated_pool(dir.path());
    test::exec(pool, "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES ('" +
                         account + "', 'alice@example.test', 'Alice', 'imap', '2024-01-01', '2024-01-01')");
    state = std::make_shared<app::AppState>(app::AppState{pool, app});
    op_queue::set_app_handle(app);
    for (auto name : {"draft-push", "db:mail_changed"}) {
      app.listen(name, [this, name = std::string(name)](const nlohmann::json& payload) {
        if (payload.value("account_id", "") != account) return;
        std::lock_guard lock(mutex);
        events.push_back(name + " " + payload.dump());
      });
    }
    auto session = run(login_alice(peers));
    ASSERT_TRUE(session.has_value()) << session.error();
    checker.emplace(std::move(*session));
  }
  void TearDown() override {
    if (!IsSkipped()) imap_pool::close_account(account);
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    return run_on(runtime().executor(), std::move(task));
  }
  std::string unique(std::string_view stem) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return "DR-" + std::string(stem) + "-" + info->name() + "-" + std::to_string(::getpid());
  }
  void server_folder(const std::string& id, const std::string& path, const std::string& type) {
    EXPECT_TRUE(run(imap_client::create_folder(*checker, path)));
    auto status = run(imap_client::select_folder(*checker, path));
    ASSERT_TRUE(status);
    test::exec(pool, "INSERT INTO folders (id, account_id, name, full_path, folder_type, uid_validity, total, "
                     "created_at, updated_at) VALUES ('" + id + "', '" + account + "', '" + path + "', '" + path +
                     "', '" + type + "', " + std::to_string(*status->uid_validity) + ", 0, 'x', 'x')");
  }
  std::vector<std::uint32_t> uids(const std::string& path) {
    auto status = run(imap_client::select_folder(*checker, path));
    EXPECT_TRUE(status) << status.error();
    auto found = run(imap_client::uid_search_query(*checker, "ALL"));
    EXPECT_TRUE(found) << found.error();
    return found.value_or(std::vector<std::uint32_t>{});
  }
  std::string q(const std::string& sql) { return test::scalar(pool, sql); }
  bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }
  std::vector<std::string> heard() {
    std::lock_guard lock(mutex);
    return events;
  }

  test::TempDir dir;
  db::pool::PoolHandle pool;
  platform::AppHandle app = platform::AppHandle::create();
  std::shared_ptr<app::AppState> state;
  std::string account = "acc-" + std::to_string(::getpid());
  std::optional<ImapSession> checker;
  std::mutex mutex;
  std::vector<std::string> events;
};

TEST_F(DraftsDovecot, SaveLeavesOneTokenedCopyAndAChangedSaveReplacesIt) {
  const auto drafts = unique("Drafts");
  server_folder("drafts", drafts, "drafts");
  auto saved = run(commands::compose::save_draft(*state, account, request("초안", "first"), std::nullopt));
  ASSERT_TRUE(saved.has_value()) << saved.error();
  const std::string id = *saved;
  ASSERT_TRUE(eventually([&] { return q("SELECT sync_status FROM messages WHERE id = '" + id + "'") == "synced"; }));
  auto first = uids(drafts);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(q("SELECT uid FROM message_bridge WHERE message_id = '" + id + "'"), std::to_string(first[0]));
  auto field = run(imap_client::fetch_header_field(*checker, "X-Brimlet-Draft-Push", first[0]));
  ASSERT_TRUE(field && *field);
  EXPECT_TRUE(parse_push_token_header(**field).has_value());
  EXPECT_EQ(q("SELECT total FROM folders WHERE id = 'drafts'"), "1");
  ASSERT_TRUE(eventually([&] { return heard().size() >= 4; }));
  const auto events_seen = heard();
  const std::string started = R"("message_id":")" + id + R"(","phase":"started")";
  const std::string finished = R"("message_id":")" + id + R"(","ok":true,"phase":"finished")";
  auto has = [&](const std::string& piece) {
    return std::any_of(events_seen.begin(), events_seen.end(),
                       [&](const std::string& e) { return e.find(piece) != std::string::npos; });
  };
  EXPECT_TRUE(has("draft-push")) << ::testing::PrintToString(events_seen);
  EXPECT_TRUE(has(started)) << ::testing::PrintToString(events_seen);
  EXPECT_TRUE(has(finished)) << ::testing::PrintToString(events_seen);
  EXPECT_TRUE(has("db:mail_changed")) << ::testing::PrintToString(events_seen);

  // New content: one copy again, under a new UID, and the count stays.
  auto resaved = run(commands::compose::save_draft(*state, account, request("초안", "second"), id));
  ASSERT_TRUE(resaved.has_value()) << resaved.error();
  EXPECT_EQ(*resaved, id);
  ASSERT_TRUE(eventually([&] {
    return q("SELECT sync_status || ':' || (SELECT uid FROM message_bridge WHERE message_id = m.id) FROM messages m "
             "WHERE id = '" + id + "'") != "synced:" + std::to_string(first[0]) &&
           q("SELECT sync_status FROM messages WHERE id = '" + id + "'") == "synced";
  }));
  // The old copy goes after the row took the new one.
  ASSERT_TRUE(eventually([&] { return uids(drafts).size() == 1; }));
  auto second = uids(drafts);
  EXPECT_NE(second[0], first[0]);
  EXPECT_EQ(q("SELECT uid FROM message_bridge WHERE message_id = '" + id + "'"), std::to_string(second[0]));
  EXPECT_EQ(q("SELECT total FROM folders WHERE id = 'drafts'"), "1");
  auto body = run(imap_client::fetch_body(*checker, second[0]));
  ASSERT_TRUE(body);
  EXPECT_NE(body->find("second"), std::string::npos);
}

TEST_F(DraftsDovecot, DiscardRemovesTheServerCopyAndTheRow) {
  const auto drafts = unique("Drafts");
  server_folder("drafts", drafts, "drafts");
  auto saved = run(commands::compose::save_draft(*state, account, request("버릴 초안", "x"), std::nullopt));
  ASSERT_TRUE(saved.has_value()) << saved.error();
  ASSERT_TRUE(eventually([&] { return q("SELECT sync_status FROM messages WHERE id = '" + *saved + "'") == "synced"; }));
  ASSERT_EQ(uids(drafts).size(), 1u);
  auto discarded = run(commands::compose::discard_autosaved_draft(*state, account, *saved));
  ASSERT_TRUE(discarded.has_value()) << discarded.error();
  EXPECT_TRUE(uids(drafts).empty());
  EXPECT_EQ(q("SELECT COUNT(*) FROM messages WHERE id = '" + *saved + "'"), "0");
  // Gone: a second discard finds nothing.
  auto again = run(commands::compose::discard_autosaved_draft(*state, account, *saved));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "error.mail.not_found");
}

TEST_F(DraftsDovecot, TrashCopyIsQueuedOnceAndAppendedWithoutTheTokenHeader) {
  const auto trash = unique("Trash");
  server_folder("trash", trash, "trash");
  auto saved = run(commands::compose::save_draft_to_trash(*state, account, request("휴지통", "body")));
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(q("SELECT COALESCE(message_id, 'NULL') || sync_status FROM messages WHERE id = '" + *saved + "'"),
            "NULLsynced");
  const auto blobs = *data_root::get() / "pending_append";
  auto blob_count = [&] {
    std::error_code ec;
    return std::distance(std::filesystem::directory_iterator(blobs, ec), std::filesystem::directory_iterator());
  };
  const auto before = blob_count();
  auto uploaded = run(commands::compose::upload_trashed_draft(*state, account, *saved));
  ASSERT_TRUE(uploaded.has_value()) << uploaded.error();
  EXPECT_EQ(q("SELECT COUNT(*) FROM mail_pending_ops WHERE op_kind = 'append_sent'"), "1");
  EXPECT_EQ(blob_count(), before + 1);
  auto twice = run(commands::compose::upload_trashed_draft(*state, account, *saved));
  ASSERT_TRUE(twice.has_value()) << twice.error();
  EXPECT_EQ(q("SELECT COUNT(*) FROM mail_pending_ops"), "1");
  EXPECT_EQ(blob_count(), before + 1);

  // The drain (the kick may already be on it) puts one copy into the Trash.
  op_queue::ImapExecutor executor;
  (void)run(op_queue::drain_with(executor, pool, account, rt::CancellationToken{}));
  ASSERT_TRUE(eventually([&] { return uids(trash).size() == 1; }));
  const auto copy = uids(trash).front();
  auto flags = run(imap_client::fetch_flags(*checker, std::to_string(copy)));
  ASSERT_TRUE(flags && flags->size() == 1);
  // The client reports flags without their backslash.
  EXPECT_EQ(flags->front().flags, (std::vector<std::string>{"Seen", "Draft"}));
  auto field = run(imap_client::fetch_header_field(*checker, "X-Brimlet-Draft-Push", copy));
  ASSERT_TRUE(field);
  EXPECT_FALSE(*field && parse_push_token_header(**field).has_value());

  // Not a Trash copy (a draft elsewhere, another account's id): NOT_FOUND, no blob left behind.
  const auto after = blob_count();
  auto refused = run(commands::compose::upload_trashed_draft(*state, account, "no-such-row"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "error.mail.not_found");
  EXPECT_EQ(blob_count(), after);
}

}  // namespace
}  // namespace brimlet::mail::outbox
