// Mail of one sender: the first-address rule, the local resolution and completeness, and the server fill over
// scripted search blocks (budget on a manual clock, authentication failure, paging to the position cap, partial
// stores), then the move.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>

#include <future>
#include <thread>

#include "commands/sender_messages/sender_messages.h"
#include "mail/sender_messages/sender_messages.h"
#include "mail/server_search/sender_fill.h"
#include "organise_fixture.h"
#include "rt/clock.h"

namespace brimlet::commands::sender_messages {
namespace {

using namespace std::chrono_literals;
using error::IpcError;
using test::exec;
using test::run;
namespace ss = ::brimlet::mail::server_search;
namespace fill = ::brimlet::mail::server_search::sender_fill;
using ::brimlet::mail::sender_messages::first_address_email;

TEST(SenderAddress, FirstAddressEmail) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"("Doe, Jane" <Jane@Example.org>, b@x.org)", "jane@example.org"},
      {"  Bob@X.org  ", "bob@x.org"},
      {R"("Quoted \" name" bob@x.org)", "bob@x.org"},
      {R"([{"name":"A","email":" A@X.org "},{"email":"b@x.org"}])", "a@x.org"},
      {R"([{"email":"no-at-sign"}])", "no-at-sign"},
      {R"([{"name":"A"}])", std::nullopt},
      {"[not json", std::nullopt},
      {R"("unclosed <a@x.org>)", std::nullopt},
      {"Name <a@x.org", std::nullopt},
      {"a@x.org, b@y.org", "a@x.org"},
      {"two words@x.org", std::nullopt},
      {"no-at", std::nullopt},
      {"   ", std::nullopt},
      {"<a@x.org> <b@y.org>", "a@x.org"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(first_address_email(value), expected) << value;
}

// Search blocks whose answers a test writes down.
class ScriptedBlocks : public ss::ServerSearchBlocks {
 public:
  struct Session : ss::FolderFillSession {
    ScriptedBlocks* owner;
    explicit Session(ScriptedBlocks* o) : owner(o) {}
    asio::awaitable<std::expected<ss::FillReport, std::string>> fill_reporting(std::string folder, std::string,
                                                                               std::vector<std::uint32_t> uids,
                                                                               rt::CancellationToken) override {
      owner->filled_folders.push_back(folder);
      if (folder == owner->failing_fill) co_return std::unexpected(std::string("fetch failed"));
      co_return ss::FillReport{uids.size(), folder == owner->partial_fill};
    }
    asio::awaitable<void> finish() override {
      ++owner->finished;
      co_return;
    }
  };

  ss::SearchBackend backend = ss::SearchBackend::Imap;
  std::vector<ss::ScopeFolder> scope;
  std::map<std::string, std::expected<ss::FolderSearchResult, std::string>> folder_results;
  std::string hanging_folder;
  rt::Clock* clock = nullptr;
  std::uint64_t total = 0;
  std::vector<brimlet::mail::opensearch::OpenSearchRequest> requests;
  std::string failing_fill, partial_fill;
  std::vector<std::string> searched, filled_folders;
  int finished = 0;

  asio::awaitable<ss::SearchBackend> resolve_backend(db::pool::PoolHandle, std::string) override { co_return backend; }
  asio::awaitable<std::vector<ss::ScopeFolder>> resolve_scope_folders(db::pool::PoolHandle, std::string,
                                                                      std::vector<std::string>) override {
    co_return scope;
  }
  asio::awaitable<std::expected<ss::FolderSearchResult, std::string>> search_one_folder(
      db::pool::PoolHandle, std::string, std::string folder, std::string, std::string, rt::CancellationToken) override {
    searched.push_back(folder);
    if (folder == hanging_folder) {
      co_await clock->sleep_for(1h);
    }
    co_return folder_results.at(folder);
  }
  asio::awaitable<std::expected<brimlet::mail::opensearch::OpenSearchResponse, std::string>> search(
      std::string, brimlet::mail::opensearch::OpenSearchRequest request) override {
    requests.push_back(request);
    brimlet::mail::opensearch::OpenSearchResponse page{total, {}};
    const std::uint64_t left = total > request.position ? total - request.position : 0;
    for (std::uint64_t i = 0; i < std::min<std::uint64_t>(left, request.limit); ++i)
      page.hits.push_back({.mailbox_id = "INBOX", .uid = static_cast<std::uint32_t>(request.position + i + 1)});
    co_return page;
  }
  asio::awaitable<std::expected<std::vector<ss::MissingGroup>, std::string>> resolve_hits(
      db::pool::PoolHandle, std::string, std::vector<brimlet::mail::opensearch::OpenSearchHit> hits) override {
    std::vector<std::uint32_t> uids;
    for (const auto& h : hits) uids.push_back(h.uid);
    std::vector<ss::MissingGroup> groups;
    if (!uids.empty()) groups.push_back({uids.front() == 1 ? "f1" : "f2", "INBOX", std::move(uids)});
    co_return groups;
  }
  std::unique_ptr<ss::FolderFillSession> open_fill_session(db::pool::PoolHandle, std::string) override {
    return std::make_unique<Session>(this);
  }
};

class Sender : public test::OrganiseTest {
 protected:
  void from(const std::string& id, const std::string& folder, const std::string& from_value, const std::string& uid) {
    message(id, "acc", "<" + id + ">");
    exec(pool, "UPDATE messages SET from_addr = '" + from_value + "' WHERE id = '" + id + "'");
    add_bridge(id, folder, uid);
  }
  fill::SenderFillDeps deps() {
    fill::SenderFillDeps d;
    d.pool = pool;
    d.app = app;
    d.blocks = blocks;
    d.clock = &clock;
    d.launch_bodies = [this](std::string account) -> asio::awaitable<void> {
      launched.push_back(account);
      co_return;
    };
    return d;
  }
  fill::SenderFillOutcome fill_now(std::vector<std::string> sources = {"inbox"}) {
    return run(fill::fill_sender_messages_within(deps(), "acc", "s@x.org", std::move(sources), 30s));
  }
  std::shared_ptr<ScriptedBlocks> blocks = std::make_shared<ScriptedBlocks>();
  rt::ManualClock clock;
  std::vector<std::string> launched;
};

TEST_F(Sender, ResolvesAndCounts) {
  add_folder("work", "acc", "Work");
  from("a", "inbox", R"("S, the sender" <S@X.org>)", "1");
  exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid) VALUES ('a', 'work', 9)");
  from("b", "work", "s@x.org", "2");
  from("c", "inbox", R"(other@x.org, s@x.org)", "3");
  from("d", "inbox", "s%x.org", "4");
  from("e", "inbox", "s@x.org", "5");
  exec(pool, "UPDATE messages SET is_deleted = 1 WHERE id = 'e'");
  from("l", "local", "s@x.org", "NULL");
  auto found = run(::brimlet::mail::sender_messages::resolve_sender_messages(pool, "acc", " S@x.ORG ",
                                                                            {"work", "inbox", "local"}, std::nullopt));
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0], (::brimlet::mail::sender_messages::SenderMessage{"a", "t-a", "inbox"}));
  EXPECT_EQ((*found)[1].id, "b");
  auto percent = run(::brimlet::mail::sender_messages::resolve_sender_messages(pool, "acc", "s%x.org", {"inbox"},
                                                                              std::nullopt));
  EXPECT_TRUE(percent->empty());  // "%" is literal, and "s%x.org" has no at sign

  exec(pool, "UPDATE folders SET fully_fetched = 1, sync_state = 'idle'");
  auto counted = run(count_sender_messages(pool, "acc", "s@x.org", {"inbox", "work"}));
  EXPECT_EQ(counted->count, 2u);
  EXPECT_TRUE(counted->complete);
  exec(pool, "UPDATE folders SET sync_state = 'syncing' WHERE id = 'work'");
  EXPECT_FALSE(run(count_sender_messages(pool, "acc", "s@x.org", {"inbox", "work"}))->complete);
  EXPECT_FALSE(run(count_sender_messages(pool, "acc", "s@x.org", {"inbox", "local"}))->complete);
  EXPECT_FALSE(run(count_sender_messages(pool, "acc", "s@x.org", {}))->complete);
  EXPECT_EQ(run(count_sender_messages(pool, "acc", " ", {"inbox"})).error(),
            IpcError::validation_with_detail("error.mail.move_failed", "empty sender"));
}

TEST_F(Sender, ImapFillStopsAtAnAuthFailure) {
  blocks->scope = {{"f1", "A"}, {"f2", "B"}, {"f3", "C"}, {"f4", "D"}};
  blocks->folder_results.emplace("f1", ss::FolderSearchResult{"f1", 3, 3, false});
  blocks->folder_results.emplace("f2", std::unexpected(std::string("error.network.imap_timeout: 30s")));
  blocks->folder_results.emplace("f3", ss::FolderSearchResult{"f3", 2, 1, true});
  blocks->folder_results.emplace("f4", std::unexpected(std::string("NO [AUTHENTICATIONFAILED] Invalid credentials")));
  EXPECT_EQ(fill_now(), (fill::SenderFillOutcome{4, false}));
  EXPECT_EQ(blocks->searched, (std::vector<std::string>{"f1", "f2", "f3", "f4"}));
  EXPECT_EQ(launched.size(), 1u);

  blocks->searched.clear();
  blocks->folder_results.at("f1") = std::unexpected(std::string("authentication failed"));
  EXPECT_EQ(fill_now(), (fill::SenderFillOutcome{0, false}));
  EXPECT_EQ(blocks->searched, std::vector<std::string>{"f1"});  // the other folders are not searched

  // Nothing in scope: checked, nothing stored, nothing announced.
  blocks->scope.clear();
  events.clear();
  EXPECT_EQ(fill_now(), (fill::SenderFillOutcome{0, true}));
  EXPECT_TRUE(events.empty());
  // A Gmail account, and a build without the server search: not checked, no server access.
  blocks->backend = ss::SearchBackend::GmailApi;
  EXPECT_EQ(fill_now(), (fill::SenderFillOutcome{0, false}));
  blocks.reset();
  EXPECT_EQ(fill_now(), (fill::SenderFillOutcome{0, false}));
}

TEST_F(Sender, SearchServicePagesUpToTheCap) {
  blocks->backend = ss::SearchBackend::OpenSearch;
  blocks->scope = {{"f1", "INBOX"}};
  blocks->total = 450;
  EXPECT_EQ(fill_now(), (fill::SenderFillOutcome{450, true}));
  ASSERT_EQ(blocks->requests.size(), 3u);
  EXPECT_EQ(blocks->requests[2].position, 400u);
  EXPECT_EQ(blocks->requests[0].filter.from, std::optional<std::string>("s@x.org"));
  EXPECT_EQ(blocks->finished, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], nlohmann::json({{"account_id", "acc"}, {"phase", "server_search"}}));

  blocks->requests.clear();
  blocks->total = 20000;
  blocks->partial_fill = "f2";
  auto capped = fill_now();
  EXPECT_EQ(capped.saved, 10000u);
  EXPECT_FALSE(capped.server_checked);
  EXPECT_EQ(blocks->requests.size(), 50u);
  EXPECT_EQ(blocks->requests.back().position, 9800u);
}

TEST_F(Sender, BudgetCancelsTheBranch) {
  blocks->scope = {{"f1", "A"}, {"f2", "B"}};
  blocks->folder_results.emplace("f1", ss::FolderSearchResult{"f1", 2, 2, false});
  blocks->hanging_folder = "f2";
  blocks->clock = &clock;
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  std::promise<fill::SenderFillOutcome> done;
  auto outcome = done.get_future();
  asio::co_spawn(io, fill::fill_sender_messages_within(deps(), "acc", "s@x.org", {"inbox"}, 30s),
                 [&](std::exception_ptr e, fill::SenderFillOutcome o) {
                   if (e) done.set_exception(e);
                   else done.set_value(o);
                 });
  // The budget's timer and the branch asleep in the hanging folder.
  ASSERT_TRUE(clock.wait_for_timers(2));
  clock.advance(29s);
  EXPECT_EQ(outcome.wait_for(200ms), std::future_status::timeout);
  clock.advance(1s);
  ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(outcome.get(), (fill::SenderFillOutcome{2, false}));
  guard.reset();
  runner.join();
  EXPECT_EQ(clock.pending_timers(), 0u);  // the branch's own wait was cancelled with it
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(launched.size(), 1u);
}

TEST_F(Sender, MoveTakesTheLocalMailAfterTheFill) {
  from("a", "inbox", "s@x.org", "1");
  from("b", "archive", "s@x.org", "2");
  from("c", "inbox", "t@x.org", "3");
  blocks.reset();  // without the server search's blocks nothing is checked on the server
  auto moved = run(move_sender_messages(ctx, deps(), "acc", "s@x.org", {"inbox", "archive"}, "archive"));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->moved, 1u);
  EXPECT_EQ(moved->failed, 0u);
  EXPECT_FALSE(moved->server_checked);
  EXPECT_EQ(folders_of("a"), "archive");
  EXPECT_EQ(folders_of("c"), "inbox");
  EXPECT_EQ(count("SELECT COUNT(*) FROM mail_pending_ops WHERE op_kind = 'move'"), 1);
  EXPECT_EQ(run(move_sender_messages(ctx, deps(), "acc", "", {"inbox"}, "archive")).error().detail, "empty sender");
}

}  // namespace
}  // namespace brimlet::commands::sender_messages
