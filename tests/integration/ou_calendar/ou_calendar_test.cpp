// The organisation-unit list over the backend: the first listing waits for its fetch, later ones answer at once
// and revalidate once, two first listings make one request, a 403 keeps the rows and clears the validator, a
// forced refresh sends none, and answers of another shape store an empty list.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "../../unit/db/db_test_support.h"
#include "account/credential.h"
#include "config/rfc3339.h"
#include "db/sqlite.h"
#include "ou_calendar/commands.h"
#include "platform/http/client.h"
#include "support/fake_zeph_program.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::ou_calendar {
namespace {

using brimlet::testing::FakeAnswer;
using brimlet::testing::FakeZeph;

// Registering it during static initialisation puts it in place before gtest sets up its
// environments. gtest takes ownership of the object, so nothing here may delete it, and the one
// fake serves every test in this program.
auto* const kProgram = static_cast<brimlet::testing::FakeZephProgram*>(
    ::testing::AddGlobalTestEnvironment(new brimlet::testing::FakeZephProgram("ou-machine")));

constexpr const char* kPath = "/v1/ou_calendar/ous";

class OuCalendar : public ::testing::Test {
 protected:
  // The members below are built before this body runs, so the pool is already migrated and `app`
  // exists. Since the fake outlives each test, it is reset before this test's tokens are issued.
  // The body checks with EXPECT only, because gtest's ASSERT macros return from the function and
  // cannot be used in a constructor.
  OuCalendar() {
    fake().reset();
    test::exec(pool,
               "INSERT INTO accounts (id, email, display_name, provider, is_main, created_at, updated_at) VALUES "
               "('acc', 'me@example.org', 'Me', 'imap', 1, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')");
    const auto pair = fake().issue_tokens("me@example.org");
    // The token row holds the encrypted forms; the request's "JWT " header in the first test
    // therefore depends on the service reading them back from this row.
    auto a = account::credential::encrypt(pair.access);
    auto r = account::credential::encrypt(pair.refresh);
    EXPECT_TRUE(a && r);
    auto conn = test::run(pool->acquire());
    auto done = db::execute(conn->get(),
                            "INSERT INTO oauth_tokens (id, account_id, service, provider, access_token, refresh_token, "
                            "token_type, expires_at, created_at, updated_at) VALUES ('tok', 'acc', 'rework', 'brimlet', "
                            "?, ?, 'JWT', '', ?, ?)",
                            *a, *r, config::rfc3339::now_utc(), config::rfc3339::now_utc());
    EXPECT_TRUE(done.has_value());
    // Only a payload equal to exactly this object is counted, so each check of `changed` also
    // checks what the event carries.
    app.listen("db:ou_calendar_changed", [this](const nlohmann::json& payload) {
      if (payload == nlohmann::json{{"account_id", "acc"}}) ++changed;
    });
  }
  FakeZeph& fake() { return kProgram->fake(); }
  // Every call gets a fresh context over the same pool, app and shared HTTP client, with the fake
  // as the API base. State that lasts between two calls therefore sits in those shared parts, not
  // in the context.
  client::ClientContext ctx() { return {pool, app, platform::http::ZephHttpClient::shared(), fake().api_base()}; }
  // Blocks the calling thread until the coroutine has finished on the process-wide executor.
  // Background work the coroutine started may still be going on afterwards, which is why some
  // tests poll.
  template <typename T>
  T run(asio::awaitable<T> task) {
    return rt::testing::run_on(rt::process_executor(), std::move(task));
  }
  // Flattens the rows in the order they were returned, so one string comparison checks order,
  // codes and names together. A failure becomes text starting with "error ", which makes a
  // mismatch print its cause.
  std::string listed() {
    auto rows = run(commands::list_ous(ctx(), "acc"));
    if (!rows) return "error " + rows.error().display();
    std::string out;
    for (const auto& r : *rows) out += r.ou + "=" + r.ou_name + ";";
    return out;
  }
  std::string q(const std::string& sql) { return test::scalar(pool, sql); }
  // Gives up silently after 20 seconds, so the caller has to check the journal's size afterwards.
  void wait_requests(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (fake().journal_for(kPath).size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The validator is passed with its quotes, as the header carries it: "\"e1\"" is sent as "e1" in
  // quotes and must be stored and sent back in that same form.
  static FakeAnswer list_answer(const char* etag, nlohmann::json list) {
    nlohmann::json body = nlohmann::json::object();
    body["data"]["ou_list"] = std::move(list);
    return {.status = 200, .headers = {{"ETag", etag}}, .json = body};
  }

  // `dir` stands before `pool` because the database is opened inside it; destruction runs in
  // reverse, so the pool goes first.
  test::TempDir dir;
  db::pool::PoolHandle pool = test::migrated_pool(dir.path());
  platform::AppHandle app = platform::AppHandle::create();
  // Atomic, since the listener may run on a runtime thread while the test thread reads the count.
  std::atomic<int> changed{0};
};

TEST_F(OuCalendar, TheFirstListWaitsThenLaterOnesAnswerAtOnceAndRevalidateOnce) {
  // The answer lists Zeta before Alpha, while the listing expects Alpha first: the rows come back
  // sorted, not in the order of the answer.
  fake().script(kPath, {list_answer("\"e1\"", {{{"ou", "b"}, {"ou_name", "Zeta"}}, {{"ou", "a"}, {"ou_name", "Alpha"}}}),
                        {.status = 304, .body = ""}});
  EXPECT_EQ(listed(), "a=Alpha;b=Zeta;");
  EXPECT_EQ(changed.load(), 1);
  auto journal = fake().journal_for(kPath);
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_FALSE(journal[0].header("If-None-Match").has_value());
  EXPECT_TRUE(journal[0].header("Authorization").value_or("").starts_with("JWT "));
  // The marker makes the revalidation's write visible. Without it, a new timestamp could not be
  // told from the one the first fetch stored.
  test::exec(pool, "UPDATE ou_calendar_sync SET synced_at = 'before'");
  EXPECT_EQ(listed(), "a=Alpha;b=Zeta;");
  wait_requests(2);
  journal = fake().journal_for(kPath);
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[1].header("If-None-Match"), std::optional<std::string>("\"e1\""));
  // The journal proves that the request arrived, not that its 304 has been handled, so the
  // database is polled until the marker is gone.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (q("SELECT synced_at FROM ou_calendar_sync") == "before" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(q("SELECT synced_at FROM ou_calendar_sync"), "before");
  // The 304 brought neither a validator nor rows, so both must still be those of the first answer.
  EXPECT_EQ(q("SELECT etag FROM ou_calendar_sync"), "\"e1\"");
  EXPECT_EQ(q("SELECT COUNT(*) FROM ou_calendar_ous"), "2");
}

TEST_F(OuCalendar, TwoFirstListsAtOnceMakeOneRequest) {
  // The inner pairs form one object and the braces around them an array of one. The 400 ms delay
  // keeps the first fetch open long enough for the other listing to start meanwhile.
  FakeAnswer slow = list_answer("\"e1\"", {{{"ou", "a"}, {"ou_name", "Alpha"}}});
  slow.delay = std::chrono::milliseconds(400);
  fake().script(kPath, {slow});
  std::string first, second;
  // Either thread may be the one that fetches. `second` is written by the other thread alone and
  // read only after the join.
  std::thread other([&] { second = listed(); });
  first = listed();
  other.join();
  EXPECT_EQ(first, "a=Alpha;");
  EXPECT_EQ(second, "a=Alpha;");
  // A listing that began after the fetch had ended would have revalidated and made a second
  // request, so a count of one shows that both shared the same fetch.
  EXPECT_EQ(fake().journal_for(kPath).size(), 1u);
}

TEST_F(OuCalendar, A403KeepsTheRowsClearsTheValidatorAndARefreshSendsNone) {
  // The answers are used in order: the first listing takes e1, and the three refreshes take the
  // 403, e2 and the item without a name.
  fake().script(kPath, {list_answer("\"e1\"", {{{"ou", "a"}, {"ou_name", "Alpha"}}}),
                        {.status = 403, .json = nlohmann::json::parse(R"({"error":"role"})")},
                        list_answer("\"e2\"", {{{"ou", "c"}, {"ou_name", "Gamma"}}}),
                        {.status = 200, .json = nlohmann::json::parse(R"({"data":{"ou_list":[{"ou":"x"}]}})")}});
  EXPECT_EQ(listed(), "a=Alpha;");
  // A 403 counts as a successful refresh, unlike the 404 in the next test.
  ASSERT_TRUE(run(commands::refresh_ous(ctx(), "acc")).has_value());
  EXPECT_EQ(q("SELECT COUNT(*) FROM ou_calendar_ous"), "1");
  // COALESCE turns a cleared validator into the text NULL, so it cannot be confused with an empty
  // string.
  EXPECT_EQ(q("SELECT COALESCE(etag, 'NULL') FROM ou_calendar_sync"), "NULL");
  ASSERT_TRUE(run(commands::refresh_ous(ctx(), "acc")).has_value());
  auto journal = fake().journal_for(kPath);
  ASSERT_EQ(journal.size(), 3u);
  // This is the telling request: "e1" was still stored when it was sent. By the next one the 403
  // had already cleared the validator.
  EXPECT_FALSE(journal[1].header("If-None-Match").has_value());
  EXPECT_FALSE(journal[2].header("If-None-Match").has_value());
  EXPECT_EQ(q("SELECT ou || '|' || ou_name FROM ou_calendar_ous"), "c|Gamma");
  // An item without its name: the whole answer counts as mismatched and the stored list becomes empty.
  ASSERT_TRUE(run(commands::refresh_ous(ctx(), "acc")).has_value());
  EXPECT_EQ(q("SELECT COUNT(*) FROM ou_calendar_ous"), "0");
  // One event per answer: the first list, the 403 that kept its row, the e2 list and the
  // mismatched answer that emptied the table.
  EXPECT_EQ(changed.load(), 4);
}

// An error status and a 200 whose body does not parse give the same message key. Neither touches
// the row or emits an event, so `changed` stays at the 1 from the first listing.
TEST_F(OuCalendar, FailuresComeBackKeyedAndLeaveTheRows) {
  fake().script(kPath, {list_answer("\"e1\"", {{{"ou", "a"}, {"ou_name", "Alpha"}}}),
                        {.status = 404, .body = "gone"},
                        {.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = "not json"}});
  EXPECT_EQ(listed(), "a=Alpha;");
  auto missing = run(commands::refresh_ous(ctx(), "acc"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "error.ou_calendar.fetch_failed");
  auto garbled = run(commands::refresh_ous(ctx(), "acc"));
  ASSERT_FALSE(garbled.has_value());
  EXPECT_EQ(garbled.error().message, "error.ou_calendar.fetch_failed");
  EXPECT_EQ(q("SELECT COUNT(*) FROM ou_calendar_ous"), "1");
  EXPECT_EQ(changed.load(), 1);
}

TEST(OuPayload, ShapesOtherThanTheListReadAsEmpty) {
  struct Row {
    const char* body;
    std::size_t count;
    bool mismatch;
  };
  // A missing or null `data`, or one without `ou_list`, is simply empty. A mismatch needs a wrong
  // shape: a list that is no array, an item without its name, or a body that is no object. Unknown
  // fields such as `x` are ignored.
  for (const Row& row : std::vector<Row>{{R"({"data":null})", 0, false},
                                         {R"({})", 0, false},
                                         {R"({"other":1})", 0, false},
                                         {R"({"data":{}})", 0, false},
                                         {R"({"data":{"ou_list":[{"ou":"a","ou_name":"A","x":1}]}})", 1, false},
                                         {R"({"data":{"ou_list":{}}})", 0, true},
                                         {R"({"data":{"ou_list":[{"ou":"a"}]}})", 0, true},
                                         {R"("text")", 0, true}}) {
    // Declared inside the loop so that a mismatch reported for one row cannot carry over to the
    // next.
    std::optional<std::string> mismatch;
    auto items = client::read_ou_list(nlohmann::json::parse(row.body), &mismatch);
    EXPECT_EQ(items.size(), row.count) << row.body;
    EXPECT_EQ(mismatch.has_value(), row.mismatch) << row.body;
  }
}

}  // namespace
}  // namespace brimlet::ou_calendar
