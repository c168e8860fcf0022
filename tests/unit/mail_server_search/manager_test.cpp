// The manager with scripted backends: registries, superseding, cancelling, group completion, a backend that
// throws, and the paging entries of the search service.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <stdexcept>

#include "../db/db_test_support.h"
#include "mail/server_search/manager.h"
#include "rt/runtime.h"
#include "support/eventually.h"

namespace brimlet {
namespace {

namespace ss = mail::server_search;
using namespace std::chrono_literals;

// One event as a listener received it, kept with its name so that tests can count by kind.
struct ServerSearchHeard {
  std::string event;
  nlohmann::json payload;
};

// Records the search events the manager emits and offers them by search id. Backends are scripted
// functions, so the tests exercise the manager's own bookkeeping without a network or a database.
class ServerSearchManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The runtime belongs to the process and outlives a single test, so it is installed by
    // whichever test comes first and then reused.
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
    for (const char* name : {"search:server_progress", "search:server_error", "search:server_complete"}) {
      app.listen(name, [this, name](const nlohmann::json& payload) {
        // Events may be emitted from the runtime's threads while the test thread reads, so access
        // to heard goes through this mutex.
        std::lock_guard lock(mutex);
        heard.push_back({name, payload});
      });
    }
  }
  // Returns a copy, so callers can loop over it without holding the lock while further events
  // arrive.
  std::vector<ServerSearchHeard> events() {
    std::lock_guard lock(mutex);
    return heard;
  }
  std::vector<ServerSearchHeard> of(const std::string& search_id) {
    std::vector<ServerSearchHeard> out;
    for (auto& h : events())
      if (h.payload.value("search_id", "") == search_id) out.push_back(h);
    return out;
  }
  std::size_t count(const std::string& search_id, const std::string& event) {
    std::size_t n = 0;
    for (auto& h : of(search_id)) n += h.event == event;
    return n;
  }
  // First the number of running searches, second the number of sessions kept for paging.
  std::pair<std::size_t, std::size_t> sizes(ss::ServerSearchManager& m) { return test::run(m.registry_sizes()); }
  // The three null handles suffice because the scripted backends ignore their dependencies; a
  // backend that used them would need real ones.
  ss::SearchDeps deps() { return ss::SearchDeps{app, nullptr, nullptr, nullptr}; }
  static ss::SearchRequest request(std::string account) {
    return ss::SearchRequest{{ss::ServerSearchScope::Account{}}, std::move(account), "needle", {}};
  }
  static ss::SearchBackends scripted(ss::SearchBackend which, ss::BackendRun run) {
    ss::SearchBackends b;
    // The choice is fixed for each account, so the run function below is the one the manager
    // reaches. Any choice but OpenSearch stores it under imap.
    b.choose = [which](db::pool::PoolHandle, std::string) -> asio::awaitable<ss::SearchBackend> { co_return which; };
    if (which == ss::SearchBackend::OpenSearch) {
      b.opensearch = run;
    } else {
      b.imap = run;
    }
    return b;
  }

  platform::AppHandle app = platform::AppHandle::create();
  std::mutex mutex;
  std::vector<ServerSearchHeard> heard;
};

// Waits for its token, then tries to report: a superseded or cancelled search must stay silent.
asio::awaitable<std::optional<ss::paging::PagingSession>> ss_wait_then_report(const ss::SearchReporter& reporter,
                                                                           const ss::SearchDeps&,
                                                                           const ss::SearchRequest& request,
                                                                           rt::CancellationToken token) {
  // Only the query "needle" waits; another query, such as "quick", reports at once. That lets one
  // function play both the search that is replaced and the one that replaces it.
  if (request.query == "needle") co_await token.cancelled();
  reporter.progress(std::nullopt, 1, 1, 1, 1);
  reporter.error(std::nullopt, "late");
  reporter.complete_with_matches(1, 0, {}, false, "SERVER-SEARCH");
  co_return std::nullopt;
}

TEST_F(ServerSearchManagerTest, NewSearchOfTheAccountSupersedesTheRunningOne) {
  ss::ServerSearchManager manager(scripted(ss::SearchBackend::Imap, ss_wait_then_report));
  const auto first = test::run(manager.start(deps(), request("a")));
  // The id is 36 characters long, the length of a UUID in text form, and has no upper-case hex
  // digits.
  EXPECT_EQ(first.size(), 36u);
  EXPECT_EQ(first.find_first_of("ABCDEF"), std::string::npos);
  EXPECT_EQ(sizes(manager).first, 1u);
  auto again = request("a");
  again.query = "quick";
  const auto second = test::run(manager.start(deps(), again));
  EXPECT_NE(first, second);
  ASSERT_TRUE(testing_support::poll_until([&] { return count(second, "search:server_complete") == 1; }));
  // Polled separately, because the completion event can arrive before the manager has removed the
  // search from its registry.
  ASSERT_TRUE(testing_support::poll_until([&] { return sizes(manager) == std::make_pair<std::size_t, std::size_t>(0, 0); }));
  EXPECT_TRUE(of(first).empty());
  // Outside a group an error is sent as its own event; inside a group it is collected for the
  // completion instead.
  EXPECT_EQ(count(second, "search:server_error"), 1u);
}

TEST_F(ServerSearchManagerTest, CancelSilencesTheSearchAndAnUnknownIdChangesNothing) {
  ss::ServerSearchManager manager(scripted(ss::SearchBackend::Imap, ss_wait_then_report));
  const auto id = test::run(manager.start(deps(), request("a")));
  test::run(manager.cancel("no-such-search"));
  EXPECT_EQ(sizes(manager).first, 1u);
  test::run(manager.cancel(id));
  // Checked without polling: the entry must be gone by the time cancel returns, not whenever the
  // task ends.
  EXPECT_EQ(sizes(manager).first, 0u);
  std::this_thread::sleep_for(50ms);  // the task reports after the cancel; nothing may arrive
  EXPECT_TRUE(of(id).empty());
}

// Plays one outcome per account: "b" reports two errors and no completion, "c" throws, and any
// other account completes with a repeated message id.
asio::awaitable<std::optional<ss::paging::PagingSession>> ss_by_account(const ss::SearchReporter& reporter,
                                                                     const ss::SearchDeps&,
                                                                     const ss::SearchRequest& request,
                                                                     rt::CancellationToken) {
  if (request.account_id == "b") {
    reporter.progress("fb", 0, 0, 1, 1);
    reporter.error("fb", "first failure");
    reporter.error("fb", "second failure");
  } else if (request.account_id == "c") {
    throw std::runtime_error("backend fault");
  } else {
    reporter.progress("fa", 3, 2, 1, 1);
    reporter.complete_with_matches(2, 1, {"m2", "m1", "m2"}, false, "SERVER-SEARCH");
  }
  co_return std::nullopt;
}

TEST_F(ServerSearchManagerTest, GroupCompletesOnceWithItsFailuresEvenWhenABackendThrows) {
  ss::ServerSearchManager manager(scripted(ss::SearchBackend::Imap, ss_by_account));
  // Account "a" is listed twice but searched once: the completion counts 2 new messages, not 4,
  // and there are two progress events, one from "a" and one from "b".
  auto id = test::run(manager.start_group(deps(), request("x"), {"a", "b", "a", "c"}));
  ASSERT_TRUE(id);
  ASSERT_TRUE(testing_support::poll_until([&] { return count(*id, "search:server_complete") == 1; }));
  ASSERT_TRUE(testing_support::poll_until([&] { return sizes(manager).first == 0; }));
  // Failures inside a group produce no error events; they appear only in failed_accounts of the
  // single completion.
  EXPECT_EQ(count(*id, "search:server_error"), 0u);
  EXPECT_EQ(count(*id, "search:server_progress"), 2u);
  for (const auto& h : of(*id)) {
    if (h.event != "search:server_complete") continue;
    EXPECT_TRUE(h.payload["account_id"].is_null());
    EXPECT_EQ(h.payload["total_new"], 2);
    EXPECT_EQ(h.payload["unmapped_hits"], 1);
    // The backend reported m2, m1, m2; the group's list is sorted and free of repeats.
    EXPECT_EQ(h.payload["matched_message_ids"], nlohmann::json({"m1", "m2"}));
    ASSERT_EQ(h.payload["failed_accounts"].size(), 2u);
    std::map<std::string, std::string> failed;
    // Keyed by account, so the checks do not depend on which member failed first.
    for (const auto& f : h.payload["failed_accounts"]) failed[f["account_id"]] = f["message"];
    EXPECT_EQ(failed["b"], "first failure");
    EXPECT_NE(failed["c"].find("backend fault"), std::string::npos);
  }
  // An empty account list is refused with an error key rather than started, as no member would
  // ever finish and complete the group.
  auto none = test::run(manager.start_group(deps(), request("x"), {}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "error.mail.unified_search_requires_accounts");
}

TEST_F(ServerSearchManagerTest, CancellingAGroupCancelsEveryMemberAndItsCompletion) {
  ss::ServerSearchManager manager(scripted(ss::SearchBackend::Imap, ss_wait_then_report));
  auto id = test::run(manager.start_group(deps(), request("a"), {"a", "b"}));
  ASSERT_TRUE(id);
  // The group has one id but each member its own registry entry, so cancelling that id has to find
  // and remove both.
  EXPECT_EQ(sizes(manager).first, 2u);
  test::run(manager.cancel(*id));
  EXPECT_EQ(sizes(manager).first, 0u);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(of(*id).empty());
}

// A search-service backend: its session is kept for paging unless the search was cancelled meanwhile.
TEST_F(ServerSearchManagerTest, PagingEntriesAreKeptContinuedAndDropped) {
  // Atomic because next_page runs on the runtime's threads, and declared before the manager
  // because the lambda refers to it.
  std::atomic<int> pages{0};
  auto first_page = [](const ss::SearchReporter& reporter, const ss::SearchDeps&, const ss::SearchRequest& request,
                       rt::CancellationToken) -> asio::awaitable<std::optional<ss::paging::PagingSession>> {
    ss::paging::PagingSession session;
    session.request = request;
    session.total_new = 5;
    // Account "done" has nothing more to fetch after its first page; any other account can be
    // continued.
    session.exhausted = request.account_id == "done";
    reporter.complete_with_matches(5, 0, {}, !session.exhausted, "OPENSEARCH");
    co_return session;
  };
  auto backends = scripted(ss::SearchBackend::OpenSearch, first_page);
  backends.next_page = [&pages](const ss::SearchReporter& reporter, const ss::SearchDeps&,
                                ss::paging::PagingSession& session, rt::CancellationToken) -> asio::awaitable<bool> {
    ++pages;
    session.exhausted = true;
    reporter.complete_with_matches(session.total_new, 0, {}, false, "OPENSEARCH");
    co_return true;
  };
  ss::ServerSearchManager manager(backends);
  const auto id = test::run(manager.start(deps(), request("a")));
  // Waits for the pair, not only for the session: the running entry must be gone as well before
  // the search is continued.
  ASSERT_TRUE(testing_support::poll_until([&] { return sizes(manager) == std::make_pair<std::size_t, std::size_t>(0, 1); }));
  EXPECT_FALSE(test::run(manager.continue_paging(deps(), "unknown")));
  EXPECT_TRUE(test::run(manager.continue_paging(deps(), id)));
  // The continued page reports under the original id, so the count of 2 is one completion per
  // page.
  ASSERT_TRUE(testing_support::poll_until([&] { return count(id, "search:server_complete") == 2; }));
  ASSERT_TRUE(testing_support::poll_until([&] { return sizes(manager) == std::make_pair<std::size_t, std::size_t>(0, 1); }));
  EXPECT_EQ(pages.load(), 1);
  EXPECT_FALSE(test::run(manager.continue_paging(deps(), id)));  // exhausted: kept, never resumed
  EXPECT_EQ(sizes(manager).second, 1u);
  test::run(manager.cancel(id));
  EXPECT_EQ(sizes(manager).second, 0u);

  // A group continues only its members with more to fetch; the exhausted one's counts are the new group's base.
  auto group = test::run(manager.start_group(deps(), request("x"), {"a", "done"}));
  ASSERT_TRUE(group);
  ASSERT_TRUE(testing_support::poll_until([&] { return sizes(manager) == std::make_pair<std::size_t, std::size_t>(0, 2); }));
  EXPECT_TRUE(test::run(manager.continue_paging(deps(), *group)));
  ASSERT_TRUE(testing_support::poll_until([&] { return count(*group, "search:server_complete") == 2; }));
  for (const auto& h : of(*group)) {
    // Holds for both completions. The first adds 5 and 5; the second adds the continued member's 5
    // to the 5 carried over from the exhausted one, which was not asked again.
    if (h.event == "search:server_complete") { EXPECT_EQ(h.payload["total_new"], 10); }
  }

  // A new search of the account drops its session.
  test::run(manager.start(deps(), request("done")));
  ASSERT_TRUE(testing_support::poll_until([&] { return sizes(manager).first == 0; }));
  // Read without polling, so the manager must store the new session no later than it removes the
  // running entry. If the old session had stayed, there would be three.
  EXPECT_EQ(sizes(manager).second, 2u);  // a's kept session and done's new one
}

}  // namespace
}  // namespace brimlet
