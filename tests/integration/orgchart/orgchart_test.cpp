// The organisation chart against the fake backend: the first listing synchronises and answers, later ones answer
// from the store and revalidate behind by ETag, a changed chart arrives by event, an empty answer keeps the
// chart, two first listings make one request, a forced refresh always fetches in full, a new main account purges
// the chart and the photos, and a colleague is found by any of their addresses.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <thread>

#include "../../unit/db/db_test_support.h"
#include "account/credential.h"
#include "config/rfc3339.h"
#include "db/sqlite.h"
#include "orgchart/commands.h"
#include "platform/http/client.h"
#include "support/fake_zeph_program.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::orgchart {
namespace {

using brimlet::testing::FakeAnswer;
using brimlet::testing::FakeZeph;
using nlohmann::json;

// Runs the chart commands in process while one fake backend, shared by all tests here, serves the
// HTTP side. The fixture gives each test a reset backend, a migrated database with two accounts, a
// photo cache and an event log. A test sets the backend's answer, runs a command to its end, then
// compares the result with the tables, the request journal and the events. A listing may leave a
// refresh running behind it, which is what eventually and wait_idle are for. GoogleTest owns the
// registered environment, so this pointer must not be deleted.
auto* const kProgram = static_cast<brimlet::testing::FakeZephProgram*>(
    ::testing::AddGlobalTestEnvironment(new brimlet::testing::FakeZephProgram("orgchart-machine")));

constexpr const char* kPath = "/v1/org_chart/get_org_chart";

const json kChart = json::parse(R"({"data":{
  "departments":[{"id":"d1","name":"Sales","parent_id":"nowhere","members":[{"user_id":"u1"},{"user_id":"ghost"}]}],
  "users":[{"id":"u1","account":"mina@corp.test","display_name":"Mina","emails":[{"address":"m.kim@corp.test","primary":false}],
            "profile_photo_url":"https://photos.test/mina","profile_photo_hash":"h"},
           {"id":"u2","account":"solo@corp.test","display_name":"Solo"}],
  "job_titles":[{"id":1,"name":"Lead"}]}})");

class OrgChart : public ::testing::Test {
 protected:
  // The backend outlives the single test, so it is reset first, ahead of the tokens that
  // add_account has it issue.
  OrgChart() {
    fake().reset();
    add_account("acc", "mina@corp.test", true);
    add_account("other", "other@corp.test", false);
    app.listen("db:orgchart_changed", [this](const json& p) { note("changed:" + p.dump()); });
    app.listen("db:orgchart_reset", [this](const json& p) { note("reset:" + p.dump()); });
    app.listen("db:accounts_changed", [this](const json& p) { note("accounts:" + p.dump()); });
  }
  // Writes the account row and a matching token row, so that a command can sign its requests. The
  // tokens come from the backend itself and are stored encrypted.
  void add_account(const std::string& id, const std::string& email, bool main) {
    test::exec(pool, "INSERT INTO accounts (id, email, display_name, provider, is_main, created_at, updated_at) VALUES ('" +
                         id + "', '" + email + "', 'x', 'imap', " + (main ? "1" : "0") + ", 'x', 'x')");
    const auto pair = fake().issue_tokens(email);
    auto a = account::credential::encrypt(pair.access);
    auto r = account::credential::encrypt(pair.refresh);
    auto conn = test::run(pool->acquire());
    auto done = db::execute(conn->get(),
                            "INSERT INTO oauth_tokens (id, account_id, service, provider, access_token, refresh_token, "
                            "token_type, expires_at, created_at, updated_at) VALUES (?, ?, 'rework', 'brimlet', ?, ?, "
                            "'JWT', '', ?, ?)",
                            "tok-" + id, id, *a, *r, config::rfc3339::now_utc(), config::rfc3339::now_utc());
    EXPECT_TRUE(done.has_value());
  }
  // Events can arrive from a background refresh while the test thread reads them, hence the lock
  // here and in taken_events.
  void note(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  // Empties the log as it reads it, so each call reports only what has arrived since the one
  // before.
  std::vector<std::string> taken_events() {
    std::lock_guard lock(mu);
    return std::exchange(events, {});
  }
  FakeZeph& fake() { return kProgram->fake(); }
  // Without an etag the control request carries JSON null in its place.
  void serve(const json& payload, std::optional<std::string> etag) {
    fake().control("POST", "/__fake/orgchart", {{"payload", payload}, {"etag", etag ? json(*etag) : json()}});
  }
  // Built anew for each call, but around the same pool, app and photo cache, so a later command
  // sees what an earlier one left.
  commands::OrgChartDeps deps() {
    return {{pool, app, platform::http::ZephHttpClient::shared(), fake().api_base()}, app, photos};
  }
  template <typename T>
  T run(asio::awaitable<T> task) {
    return rt::testing::run_on(rt::process_executor(), std::move(task));
  }
  std::string q(const std::string& sql) { return test::scalar(pool, sql); }
  // Waits on what a background refresh leaves behind: a request, then its sync-row write or event.
  template <typename Pred>
  bool eventually(Pred pred) {
    // The condition is tried at once and then about every 5 ms for up to 20 seconds. Running out
    // of time gives false, and the caller has to assert on it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // The lock is one for the whole process, so a refresh left running would reach into the next
  // test. A failed ASSERT leaves only this helper: the test is marked as failed but its body goes
  // on.
  void wait_idle() {
    // The background refresh holds the lock until it ends.
    ASSERT_TRUE(eventually([] { return !commands::sync_lock::SYNC_LOCK().is_locked(); }));
  }

  // Members are destroyed in reverse order, so the directory has to stand before the pool whose
  // database file lies in it.
  test::TempDir dir;
  db::pool::PoolHandle pool = test::migrated_pool(dir.path());
  platform::AppHandle app = platform::AppHandle::create();
  std::shared_ptr<photo_cache::mem::PhotoMemCache> photos = std::make_shared<photo_cache::mem::PhotoMemCache>();
  std::mutex mu;
  std::vector<std::string> events;
};

TEST_F(OrgChart, FirstListSyncsThenAnswersFromTheStoreAndRevalidatesByEtag) {
  serve(kChart, "\"v1\"");
  auto first = run(commands::list_org_chart(deps()));
  ASSERT_TRUE(first) << first.error().debug_text();
  ASSERT_TRUE(*first);
  const auto text = models::to_json(**first);
  EXPECT_EQ(text["departments"][0]["parent_id"], json());  // an unknown parent makes a root
  EXPECT_EQ(text["departments"][0]["members"].size(), 1u);  // the unknown member is skipped
  EXPECT_EQ(text["unspecified_user_ids"], json::array({"u2"}));
  EXPECT_EQ(text["etag"], "\"v1\"");
  auto journal = fake().journal_for(kPath);
  ASSERT_EQ(journal.size(), 1u);
  // Nothing is stored yet, so there is no ETag to send and the request is unconditional.
  EXPECT_FALSE(journal[0].header("If-None-Match"));
  EXPECT_EQ(journal[0].header("Authorization").value_or("").substr(0, 4), "JWT ");
  // The accounts event belongs to the first synchronisation too: the photo address of u1 is copied
  // to the account with the same address, as the next check shows.
  EXPECT_EQ(taken_events(), (std::vector<std::string>{R"(accounts:{"account_id":null})", R"(changed:{"account_id":null})"}));
  EXPECT_EQ(q("SELECT avatar_url FROM accounts WHERE id = 'acc'"), "https://photos.test/mina");

  // A marker no real sync would write. Once it is gone, the background refresh has reached its
  // sync row, and wait_idle then covers the rest of its run.
  test::exec(pool, "UPDATE orgchart_sync SET synced_at = 'before'");
  auto second = run(commands::list_org_chart(deps()));
  ASSERT_TRUE(second && *second);
  ASSERT_TRUE(eventually([&] { return q("SELECT synced_at FROM orgchart_sync") != "before"; }));
  wait_idle();
  journal = fake().journal_for(kPath);
  ASSERT_EQ(journal.size(), 2u);
  // A 304 still renews synced_at but raises no event, since the chart is the same.
  EXPECT_EQ(journal[1].status, 304);
  EXPECT_EQ(journal[1].header("If-None-Match"), std::optional<std::string>("\"v1\""));
  EXPECT_TRUE(taken_events().empty());

  json changed = kChart;
  changed["data"]["users"][1]["display_name"] = "Solo Renamed";
  serve(changed, "\"v2\"");
  (void)run(commands::list_org_chart(deps()));
  // The condition itself drains the log, so the event that ends the wait is gone afterwards.
  ASSERT_TRUE(eventually([&] { return !taken_events().empty(); }));
  wait_idle();
  // This answer comes from the store, already with the new name and ETag. The listing may start
  // another refresh, so the test waits once more before the fixture goes away.
  auto third = run(commands::list_org_chart(deps()));
  ASSERT_TRUE(third && *third);
  EXPECT_EQ((*third)->etag, std::optional<std::string>("\"v2\""));
  EXPECT_EQ(models::to_json(**third).dump().find("Solo Renamed") != std::string::npos, true);
  wait_idle();
}

TEST_F(OrgChart, AnEmptyAnswerKeepsTheChart) {
  serve(kChart, "\"v1\"");
  ASSERT_TRUE(run(commands::list_org_chart(deps())));
  // A job title alone does not count as a chart: title 9 is not stored and both users stay, yet
  // the new ETag is recorded.
  serve(json::parse(R"({"data":{"departments":[],"users":[],"job_titles":[{"id":9,"name":"x"}]}})"), "\"v3\"");
  ASSERT_TRUE(run(commands::refresh_org_chart(deps())));
  EXPECT_EQ(q("SELECT COUNT(*) FROM orgchart_users"), "2");
  EXPECT_EQ(q("SELECT etag FROM orgchart_sync"), "\"v3\"");
  EXPECT_EQ(q("SELECT COUNT(*) FROM orgchart_job_titles WHERE id = 9"), "0");
}

TEST_F(OrgChart, TwoFirstListsMakeOneFetch) {
  // The delay of 300 ms keeps the first request open long enough for the other listing to arrive
  // while it is under way.
  fake().script(kPath, {FakeAnswer{.status = 200, .headers = {{"ETag", "\"s\""}}, .json = kChart, .delay = std::chrono::milliseconds(300)}});
  std::optional<std::string> other_answer;
  std::thread other([&] {
    auto r = run(commands::list_org_chart(deps()));
    if (r && *r) other_answer = models::to_json(**r).dump();
  });
  auto mine = run(commands::list_org_chart(deps()));
  // other_answer is written on the other thread without a lock, so it may be read only after this
  // join.
  other.join();
  ASSERT_TRUE(mine && *mine && other_answer);
  EXPECT_EQ(*other_answer, models::to_json(**mine).dump());
  // Counting waits until the lock is free, so that a refresh still under way is not missed.
  wait_idle();
  EXPECT_EQ(fake().journal_for(kPath).size(), 1u);
}

TEST_F(OrgChart, RefreshAlwaysFetchesInFull) {
  serve(kChart, "\"v1\"");
  ASSERT_TRUE(run(commands::refresh_org_chart(deps())));
  ASSERT_TRUE(run(commands::refresh_org_chart(deps())));
  auto journal = fake().journal_for(kPath);
  ASSERT_EQ(journal.size(), 2u);
  // The first refresh has stored v1, but the second does not offer it, so the backend answers 200
  // with the full chart and not 304.
  EXPECT_FALSE(journal[1].header("If-None-Match"));
  EXPECT_EQ(journal[1].status, 200);
}

TEST_F(OrgChart, NoMainAccountAnswersNullOrNotFound) {
  test::exec(pool, "UPDATE accounts SET is_main = 0");
  auto listed = run(commands::list_org_chart(deps()));
  ASSERT_TRUE(listed);
  // Having no main account is a normal, empty result for a listing, while the forced refresh below
  // reports it as a not_found error. Neither sends a request.
  EXPECT_FALSE(*listed);
  auto refreshed = run(commands::refresh_org_chart(deps()));
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().message, "error.orgchart.no_main_account");
  EXPECT_EQ(refreshed.error().code, error::ErrorCode::not_found);
  EXPECT_FALSE(run(commands::get_org_chart_user(pool, "mina@corp.test")).value());
  EXPECT_TRUE(fake().journal_for(kPath).empty());
  EXPECT_TRUE(taken_events().empty());
}

TEST_F(OrgChart, ANewMainAccountPurgesTheChartAndThePhotos) {
  serve(kChart, "\"v1\"");
  ASSERT_TRUE(run(commands::list_org_chart(deps())));
  test::exec(pool, "INSERT INTO photo_cache (cache_key, source, fetched_at, expires_at, last_accessed_at) VALUES ('k', 'u', 1, 2, 3)");
  (void)taken_events();
  // The comparison gives 1 for other and 0 for acc, so the main account moves in a single
  // statement.
  test::exec(pool, "UPDATE accounts SET is_main = (id = 'other')");
  // This payload has no data wrapper and no departments, and its one user is accepted all the
  // same.
  serve(json::parse(R"({"users":[{"id":"o1","account":"other@corp.test"}]})"), "\"o1\"");
  auto listed = run(commands::list_org_chart(deps()));
  ASSERT_TRUE(listed && *listed);
  EXPECT_EQ((*listed)->users.size(), 1u);
  EXPECT_EQ(q("SELECT account_id FROM orgchart_sync"), "other");
  EXPECT_EQ(q("SELECT COUNT(*) FROM photo_cache"), "0");
  auto seen = taken_events();
  // The purge comes first, as reset and then changed, and the new chart ends the list with another
  // changed. What lies between is left open, so only the first two and the last are compared.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], "reset:null");
  EXPECT_EQ(seen[1], R"(changed:{"account_id":null})");
  EXPECT_EQ(seen.back(), R"(changed:{"account_id":null})");
}

TEST_F(OrgChart, AColleagueByAccountOrAnyAddress) {
  serve(kChart, "\"v1\"");
  ASSERT_TRUE(run(commands::list_org_chart(deps())));
  // The first address matches the account of u1 once blanks and letter case are ignored; the
  // second matches only an entry in its emails that is not the primary one. The lookup takes just
  // the pool, so the listing above has to fill the store first.
  for (const char* address : {" Mina@Corp.test ", "M.Kim@corp.test"}) {
    auto user = run(commands::get_org_chart_user(pool, address)).value();
    ASSERT_TRUE(user) << address;
    EXPECT_EQ(user->id, "u1");
  }
  EXPECT_FALSE(run(commands::get_org_chart_user(pool, "nobody@corp.test")).value());
}

TEST_F(OrgChart, FailuresAreKeyedAndLeaveTheStore) {
  // The answers are used in order: the refresh gets a 200 with an empty body, the listing gets the
  // 500. Both end in the same error key.
  fake().script(kPath, {{.status = 200, .body = ""}, {.status = 500, .body = "x", .times = 0}});
  auto empty = run(commands::refresh_org_chart(deps()));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "error.orgchart.fetch_failed");
  // With nothing in the store the listing has to wait for the fetch, so the failure reaches the
  // caller.
  auto down = run(commands::list_org_chart(deps()));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message, "error.orgchart.fetch_failed");
  EXPECT_EQ(q("SELECT COUNT(*) FROM orgchart_sync"), "0");
}

}  // namespace
}  // namespace brimlet::orgchart
