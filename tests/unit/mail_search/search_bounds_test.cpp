// What a search may ask and how it runs beside others: requests past a bound are refused naming it, a running
// statement stops when its caller leaves or its time is spent, and searches wait at the gate instead of taking
// the pool's connections.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>

#include "app/app_state.h"
#include "commands/areas.h"
#include "db/interrupt.h"
#include "mail/search/control.h"
#include "mail/search/counts.h"
#include "mail/search/request_bounds.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "search_db_fixture.h"

namespace brimlet::test {
namespace {

using namespace std::chrono_literals;
namespace ms = mail::search;

std::vector<std::string> entries(std::size_t n, const std::string& stem = "x") {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(stem + std::to_string(i));
  return out;
}

// Appends whole pieces, so a multi-byte character is not split: 513 times "가" is 513 characters
// but 1,539 bytes of UTF-8.
std::string repeated(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Each case shapes a fresh request and hands it straight to the check, without a store. Neighbours
// on both sides of a bound (512 and 513 characters, 32 and 33 terms, 10,000 and 10,001 match ids)
// pin it exactly. The 33 terms take 99 characters, so it is the term bound that refuses them and
// not the length.
TEST(SearchBounds, RequestsPastABoundAreRefusedNamingIt) {
  using Shape = std::function<void(ms::SearchThreadRequest&)>;
  struct Case {
    std::string name;
    Shape shape;
    std::optional<std::string> refused_limit;  // nullopt with `refused`: no bound named (a NUL)
    bool refused;
  };
  // Built from a count and a character: the literal "\0" would convert as a C string and come out
  // empty.
  const std::string nul(1, '\0');
  const std::vector<Case> cases{
      {"a million characters", [](auto& r) { r.query = std::string(1'000'000, 'a'); }, "512", true},
      {"one character past the length (counted in characters)", [](auto& r) { r.query = repeated("가", 513); }, "512",
       true},
      {"at the length", [](auto& r) { r.query = repeated("가", 512); }, std::nullopt, false},
      {"33 terms", [](auto& r) { r.query = repeated("ab ", 33); }, "32", true},
      {"32 terms", [](auto& r) { r.query = repeated("ab ", 32); }, std::nullopt, false},
      {"a NUL alone", [&](auto& r) { r.query = nul; }, std::nullopt, true},
      {"a NUL inside a term", [&](auto& r) { r.query = "ab" + nul + "cd"; }, std::nullopt, true},
      {"100,000 senders", [](auto& r) { r.filters = ms::SearchFilters{.from = entries(100'000)}; }, "100", true},
      {"101 recipients", [](auto& r) { r.filters = ms::SearchFilters{.to = entries(101)}; }, "100", true},
      {"100 senders", [](auto& r) { r.filters = ms::SearchFilters{.from = entries(100)}; }, std::nullopt, false},
      {"a NUL in a recipient", [&](auto& r) { r.filters = ms::SearchFilters{.to = {{"a" + nul}}}; }, std::nullopt,
       true},
      {"a long subject", [](auto& r) { r.filters = ms::SearchFilters{.subject = std::string(600, 's')}; }, "512", true},
      {"101 folders", [](auto& r) { r.filters = ms::SearchFilters{.folder_ids = entries(101)}; }, "100", true},
      {"101 accounts", [](auto& r) { r.account_ids = entries(101); }, "100", true},
      {"10,001 server matches", [](auto& r) { r.server_match_ids = entries(10'001); }, "10000", true},
      {"10,000 server matches", [](auto& r) { r.server_match_ids = entries(10'000); }, std::nullopt, false},
  };
  for (const auto& c : cases) {
    ms::SearchThreadRequest request;
    request.account_id = "acc";
    c.shape(request);
    auto refusal = ms::check_search_request(request);
    // A mismatch ends the whole test, so the cases after it are not tried; the label tells which
    // one failed.
    ASSERT_EQ(refusal.has_value(), c.refused) << c.name;
    if (!refusal) continue;
    EXPECT_EQ(refusal->code, error::ErrorCode::validation) << c.name;
    EXPECT_EQ(refusal->message, "error.mail.search_invalid_request") << c.name;
    ASSERT_TRUE(refusal->detail) << c.name;
    // A refusal for size carries its bound in the parameters, as text. The NUL cases have no bound
    // to give, so their detail has to say NUL instead.
    if (c.refused_limit) {
      ASSERT_TRUE(refusal->params) << c.name;
      EXPECT_EQ(refusal->params->at("limit"), *c.refused_limit) << c.name;
    } else {
      EXPECT_NE(refusal->detail->find("NUL"), std::string::npos) << c.name << ": " << *refusal->detail;
    }
  }

  for (const std::int64_t size : std::initializer_list<std::int64_t>{0, -1, INT64_MIN}) {
    auto refusal = ms::check_page_size(size, "per_page");
    ASSERT_TRUE(refusal) << size;
    EXPECT_EQ(refusal->message, "error.mail.invalid_page_size");
  }
  // Large sizes pass this check, 100,000 included; what it refuses above is zero and below.
  for (const std::int64_t size : std::initializer_list<std::int64_t>{1, 200, 100'000}) EXPECT_FALSE(ms::check_page_size(size, "per_page")) << size;
}

// Runs on an in-memory connection, with no store or pool. The second half matters as much as the
// first: a pooled connection is used again, so a cut must end one statement and not the
// connection.
TEST(SearchControl, AGuardCutsAStatementAndLeavesTheConnectionUsable) {
  auto conn = db::Connection::open(":memory:", false, true);
  ASSERT_TRUE(conn) << conn.error().text();
  // Counting to four billion takes far longer than the five seconds allowed below, so an early
  // return comes from the guard and not from the query ending.
  const std::string endless =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 4000000000) SELECT count(*) FROM c";
  const auto started = std::chrono::steady_clock::now();
  {
    // The condition turns true 50 ms after `started`. At the end of the block the statement is
    // destroyed before the guard, since locals go in reverse order.
    db::InterruptWhen stop(*conn, [&] { return std::chrono::steady_clock::now() - started > 50ms; });
    auto stmt = conn->prepare(endless);
    ASSERT_TRUE(stmt);
    auto row = stmt->step();
    EXPECT_FALSE(row) << "the statement ran to its end";
    EXPECT_TRUE(stop.fired());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // The guard is gone with its scope: the next statement runs to its end.
  auto stmt = conn->prepare("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 200000) SELECT "
                            "count(*) FROM c");
  ASSERT_TRUE(stmt);
  auto row = stmt->step();
  // Two checks in one: `row` says that the step did not fail, `*row` that it produced a row to
  // read.
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(stmt->column_int(0), 200000);
}

// Offers two ways into a search: `controlled` calls the search function with a control of the
// test's choice, `call` goes through the registered command. The runtime is declared last and so
// destroyed first, ahead of the registry and the state that its coroutines use.
class SearchRuns : public SearchDb {
 protected:
  void SetUp() override {
    SearchDb::SetUp();
    // Every message is its own thread, so conversations and messages match one to one: 300, more
    // than the page of 200 asked for below. Dates repeat after 28 messages, so i = 0 and i = 28
    // both fall on 2024-03-01 and the order has ties to settle.
    for (int i = 0; i < 300; ++i)
      message(fmt::format("m{}", i), fmt::format("t{}", i), {"inbox"}, fmt::format("quarterly report {}", i),
              fmt::format("2024-03-{:02}T10:00:00+00:00", 1 + i % 28));
    state = std::make_shared<app::AppState>(app::AppState{pool, platform::AppHandle::create()});
    commands::register_all_commands(registry);
  }

  // With 300 matches, a limit of 200 gives a full page when the search runs to its end, which is
  // how the tests tell a finished search from a cut one.
  std::expected<std::vector<ms::SearchThreadResult>, error::IpcError> controlled(ms::SearchControl control) {
    auto request = SearchDb::request("report");
    request.limit = 200;
    return run(ms::search_threads_with_server_matches(pool, std::move(request), std::move(control)));
  }

  // Blocks the calling thread until the command's coroutine ends on the runtime, so a test that
  // wants two calls at once needs a thread for each. The outcome is the coroutine's own result,
  // which is why the responder does nothing.
  commands::Outcome call(const nlohmann::json& args, std::function<bool()> caller_gone) {
    const auto* entry = registry.find("search_threads");
    commands::CallContext context{state->app_handle, "main", state, entry->spec->name,
                                  commands::Responder([](commands::Outcome) {}), {}, std::move(caller_gone)};
    return rt::block_on(runtime.executor(), entry->async(context, commands::Args("search_threads", args)));
  }

  std::shared_ptr<app::AppState> state;
  commands::Registry registry;
  rt::Runtime runtime{2};
};

// The runs that must fail stand between two that must not, an empty control and one with an hour
// to spare, so a failure comes from the control's answer and not from its presence.
TEST_F(SearchRuns, AStatementStopsWhenItsCallerLeavesOrItsTimeIsSpent) {
  auto all = controlled({});
  ASSERT_TRUE(all) << all.error().display();
  EXPECT_EQ(all->size(), 200u);

  std::atomic<int> asked{0};
  // The condition is true from its first call on; the counter shows that the search really asked
  // it.
  auto left = controlled({.caller_gone = [&] { return ++asked > 0; }});
  EXPECT_FALSE(left) << "a departed caller's search ran to its end";
  EXPECT_GT(asked.load(), 0);
  // A deadline of now has already passed when the search starts to work.
  auto late = controlled({.deadline = std::chrono::steady_clock::now()});
  EXPECT_FALSE(late) << "a search past its time ran to its end";

  // The count before a bulk action stops the same way.
  auto counted = run(ms::count_search_threads(pool, SearchDb::request("report"), {}));
  ASSERT_TRUE(counted) << counted.error().display();
  // The count covers all 300 matching conversations, not the 200 of a page.
  EXPECT_EQ(*counted, 300);
  auto uncounted = run(ms::count_search_threads(pool, SearchDb::request("report"), {.caller_gone = [] { return true; }}));
  EXPECT_FALSE(uncounted) << "a departed caller's count ran to its end";

  auto staying = controlled({.caller_gone = [] { return false; },
                             .deadline = std::chrono::steady_clock::now() + 1h});
  ASSERT_TRUE(staying) << staying.error().display();
  EXPECT_EQ(staying->size(), 200u);
}

TEST_F(SearchRuns, SearchesWaitAtTheGateAndOneWhoseCallerLeftIsNotRun) {
  const nlohmann::json args{{"request", {{"query", "report"}, {"account_id", "acc"}, {"limit", 5}}}};
  // Takes all permits in one go, so the calls below have to queue. This fails if a search in the
  // same process still holds one.
  auto held = ms::search_gate().try_acquire(ms::kConcurrentSearches);
  ASSERT_TRUE(held) << "another search holds the gate";

  // Until `held` is released the checks are EXPECT and not ASSERT: an ASSERT would return from the
  // test, and the futures, destroyed before `held`, would wait for calls that the full gate holds
  // up.
  auto waiting = std::async(std::launch::async, [&] { return call(args, {}); });
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout) << "a search ran past a full gate";
  std::atomic<bool> gone{false};
  auto leaving = std::async(std::launch::async, [&] { return call(args, [&] { return gone.load(); }); });
  EXPECT_EQ(leaving.wait_for(100ms), std::future_status::timeout);
  // Set before the release: the other way round the second call could get its permit while its
  // caller still seemed present, and would run.
  gone = true;
  held.release();

  auto answered = waiting.get();
  ASSERT_TRUE(answered) << answered.error().value.dump();
  EXPECT_EQ(answered->size(), 5u);
  auto left = leaving.get();
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error().value["detail"], "the caller left") << left.error().value.dump();
  // Read after both futures are done, since a call still running would hold a permit.
  EXPECT_EQ(ms::search_gate().available(), ms::kConcurrentSearches) << "every permit came back";
}

// Over the command, a refused request never reaches the store.
TEST_F(SearchRuns, TheCommandsRefuseBeforeSearching) {
  const std::string nul(1, '\0');
  for (const auto& request :
       {nlohmann::json{{"query", nul}, {"account_id", "acc"}}, nlohmann::json{{"query", "report"}, {"account_id", "acc"}, {"limit", 0}},
        nlohmann::json{{"query", "report"}, {"account_id", "acc"}, {"limit", -1}},
        nlohmann::json{{"query", std::string(1'000'000, 'r')}, {"account_id", "acc"}}}) {
    auto got = call({{"request", request}}, {});
    // The request is cut to 80 characters in the message because one of them has a million.
    ASSERT_FALSE(got) << request.dump().substr(0, 80);
    EXPECT_EQ(got.error().value["code"], "VALIDATION") << got.error().value.dump().substr(0, 300);
  }
  // At the bound a term is searched, and quickly: its cost grows with the square of its length.
  std::string longest;
  while (longest.size() < ms::kMaxQueryChars) longest += "quarterly report ";
  longest.resize(ms::kMaxQueryChars);
  // Hyphens for spaces turn the text into one long term. At 512 characters the spaced text would
  // be 61 words, past the 32 terms a request may have, and would be refused instead of searched.
  std::replace(longest.begin(), longest.end(), ' ', '-');
  const auto started = std::chrono::steady_clock::now();
  auto searched = call({{"request", {{"query", longest}, {"account_id", "acc"}}}}, {});
  ASSERT_TRUE(searched) << searched.error().value.dump().substr(0, 300);
  EXPECT_TRUE(searched->empty());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

}  // namespace
}  // namespace brimlet::test
