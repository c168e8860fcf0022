// The free/busy lookup and the folder edits against the fake backend's DAV side over HTTPS: the answer follows the
// request order with duplicates kept, at most eight lookups are in flight, a missing attendee and an answer
// without VFREEBUSY are unknown (never free), bad ranges are refused before a request; a PROPPATCH refused inside
// its 207 leaves the folder as it was; a refused MKCALENDAR or collection DELETE writes nothing locally.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "../../unit/db/db_test_support.h"
#include "account/credential.h"
#include "app/app_state.h"
#include "caldav/client/credentials.h"
#include "calendar/sync/pass.h"
#include "commands/areas.h"
#include "commands/registry.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "support/fake_zeph.h"

namespace brimlet::commands {
namespace {

using Json = nlohmann::json;
using brimlet::testing::FakeAnswer;
using brimlet::testing::FakeMatch;
using brimlet::testing::FakeZeph;

// Fixture whose tests run the registered commands in process, over HTTPS, against one fake server.
// The server lives for the whole suite behind a static pointer, while the store, the app state and
// the registry are members and so new for each test. What outlives a test (the server's state, the
// credential key and cache, the DAV base URLs) is therefore reset by hand in SetUp and TearDown.
class DavFake : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A process has one runtime, and another suite in the same binary may have installed it
    // already, so it is installed only when there is none. `run` depends on it.
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(4));
    fake = new FakeZeph();
    // Lets the client verify the fake's certificate; the final 1 overwrites a value already in the
    // environment.
    setenv("SSL_CERT_FILE", fake->ca_file().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete fake;
    fake = nullptr;
  }
  void SetUp() override {
    fake->reset();
    // Must come before the password is stored further down, so that it is written and later read
    // under the same key.
    account::credential::testing::reset_key_for_tests(std::string("dav-fake-machine"));
    // Every test uses the account id 'acc' again, so a base URL remembered from an earlier test
    // must not answer for this one.
    caldav::client::testing::forget_dav_base_urls();
    brimlet::calendar::sync::set_transport_for_tests(nullptr);
    const std::string port = fake->origin().substr(fake->origin().rfind(':') + 1);
    test::exec(pool, "INSERT INTO accounts (id, email, display_name, provider, auth_type, is_main, created_at, "
                     "updated_at) VALUES ('acc', 'me@example.test', 'Me', 'imap', 'password', 1, 't', 't')");
    // A second account, of provider gmail, needed only by the last check of the last test, where
    // creating a calendar on it is refused.
    test::exec(pool, "INSERT INTO accounts (id, email, display_name, provider, auth_type, is_main, created_at, "
                     "updated_at) VALUES ('gm', 'g@gmail.example', 'G', 'gmail', 'oauth', 0, 't', 't')");
    test::exec(pool,
               "INSERT INTO server_configs (id, account_id, server_type, host, port, security, username, created_at, "
               "updated_at) VALUES ('s', 'acc', 'imap', '127.0.0.1', 993, 'tls', 'u', 't', 't')");
    ASSERT_TRUE(run(account::credential::store_password_db(pool, "acc", "imap", "pw")));
    // Ties the account to the fake: the row carries the account's email and names the CalDAV
    // server. The port is spliced in without quotes, so it reads as a JSON number.
    test::exec(pool, "INSERT INTO app_configs (id, email, appconfig_id, is_applied, raw_json, fetched_at) VALUES "
                     "('c', 'me@example.test', 1, 1, '{\"AppCalDAVConfiguration\":{\"ServerAddress\":\"127.0.0.1\","
                     "\"ServerPort\":" + port + "}}', 't')");
    // The two folders behave differently by their path: with nothing scripted, the fake refuses a
    // rename under refuse-kept and accepts one under work.
    test::exec(pool, "INSERT INTO calendars (id, account_id, name, url, calendar_type, is_sync, created_at, updated_at) "
                     "VALUES ('work', 'acc', 'Work', '/dav/home/user/work/', 'event', 1, 't', 't'), "
                     "('kept', 'acc', 'Kept', '/dav/home/user/refuse-kept/', 'event', 1, 't', 't')");
    test::exec(pool, "INSERT INTO todos (id, calendar_id, account_id, uid, summary, created_at, updated_at) VALUES "
                     "('t1', 'work', 'acc', 'u1', 'x', 't', 't')");
    register_calendar_todos(registry);
  }
  void TearDown() override { account::credential::testing::clear_cache_for_tests(); }

  // Blocks the calling thread until the coroutine has finished on the process runtime, so a test
  // can read a command's result and its rows straight away.
  template <typename T>
  static T run(asio::awaitable<T> task) {
    return rt::block_on(rt::process_executor(), std::move(task));
  }
  std::string q(const std::string& sql) { return test::scalar(pool, sql); }
  // Runs a command through its registry entry. An unknown name, or one with no async handler,
  // throws, so that a misspelt command cannot pass for a refused one. The responder does nothing
  // because the outcome is what the coroutine returns.
  Outcome call(const std::string& name, const Json& args) {
    const auto* entry = registry.find(name);
    if (!entry || !entry->async) throw std::runtime_error(name + " is not registered");
    CallContext context{state->app_handle, "main", state, entry->spec->name, Responder([](Outcome) {}), {}};
    return run(entry->async(context, Args(name, args)));
  }
  // The default start, 09:00 at +09:00, is 00:00Z of the same day, so the default range is exactly
  // the 24 hours of 10 March in UTC.
  Outcome free_busy(const Json& emails, const std::string& start = "2025-03-10T09:00:00+09:00",
                    const std::string& end = "2025-03-11T00:00:00Z") {
    return call("caldav_fetch_free_busy",
                {{"request", {{"account_id", "acc"}, {"emails", emails}, {"range_start", start}, {"range_end", end}}}});
  }
  std::size_t reports() {
    std::size_t n = 0;
    for (const auto& r : fake->journal())
      if (r.method == "REPORT") ++n;
    return n;
  }

  static inline FakeZeph* fake = nullptr;
  // The declaration order matters: the pool opens its store inside `dir` and the state is built
  // from the pool. Destruction runs the other way, so the directory goes last.
  test::TempDir dir;
  db::pool::PoolHandle pool = test::migrated_pool(dir.path());
  std::shared_ptr<app::AppState> state =
      std::make_shared<app::AppState>(app::AppState{pool, platform::AppHandle::create()});
  Registry registry;
};

TEST_F(DavFake, EachAttendeesPeriodsComeInRequestOrderAndFailuresAreUnknown) {
  auto found = free_busy({"ann@example.test", "missing@example.test", "multistatus@example.test", "ann@example.test",
                          "empty@example.test"});
  ASSERT_TRUE(found) << found.error().value.dump();
  ASSERT_EQ(found->size(), 5u);
  std::vector<std::string> order;
  for (const auto& entry : *found) order.push_back(entry["email"]);
  EXPECT_EQ(order, (std::vector<std::string>{"ann@example.test", "missing@example.test", "multistatus@example.test",
                                             "ann@example.test", "empty@example.test"}));
  const auto& ann = found->at(0);
  EXPECT_EQ(ann["unknown"], false);
  // 00:00Z is the range start: one hour later BUSY, a FREE half hour, two tentative periods (one folded, one a
  // duration of a day and an hour), an unreadable negative duration left out, one unavailable, an x-name as busy.
  const auto expected = nlohmann::ordered_json::parse(R"([
    {"start":"2025-03-10T01:00:00Z","end":"2025-03-10T02:00:00Z","fbtype":"busy"},
    {"start":"2025-03-10T03:00:00Z","end":"2025-03-10T03:30:00Z","fbtype":"free"},
    {"start":"2025-03-10T04:00:00Z","end":"2025-03-10T05:00:00Z","fbtype":"busy_tentative"},
    {"start":"2025-03-10T06:00:00Z","end":"2025-03-11T07:00:00Z","fbtype":"busy_tentative"},
    {"start":"2025-03-10T08:00:00Z","end":"2025-03-10T09:00:00Z","fbtype":"busy_unavailable"},
    {"start":"2025-03-10T10:00:00Z","end":"2025-03-10T10:15:00Z","fbtype":"busy"}])");
  // Compared as text, so the order of the members within each interval counts as well as their
  // values.
  EXPECT_EQ(ann["intervals"].dump(), expected.dump());
  // The repeated address gets a full entry of its own, equal to the first, and is neither merged
  // nor dropped.
  EXPECT_EQ(found->at(3), ann);
  EXPECT_EQ(found->at(1)["unknown"], true);
  EXPECT_EQ(found->at(1)["intervals"], Json::array());
  // A 207 multistatus says nothing about the attendee: unknown, not free.
  EXPECT_EQ(found->at(2)["unknown"], true);
  // An answer with no periods also has an empty list, just like the missing attendee above; only
  // `unknown` tells a free attendee from one nobody could look up.
  EXPECT_EQ(found->at(4)["unknown"], false);
  EXPECT_EQ(found->at(4)["intervals"], Json::array());
  // Member order of an entry is fixed.
  EXPECT_EQ(found->at(1).dump(), R"({"email":"missing@example.test","intervals":[],"unknown":true})");
}

TEST_F(DavFake, FortySlowAttendeesTakeFiveRoundsOfEightAtOnce) {
  Json emails = Json::array();
  for (int i = 0; i < 40; ++i) emails.push_back("slow250-" + std::to_string(i) + "@example.test");
  // Drops what was recorded before, so the REPORT count at the end covers this lookup alone.
  fake->clear_journal();
  const auto began = std::chrono::steady_clock::now();
  auto found = free_busy(emails);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(found) << found.error().value.dump();
  ASSERT_EQ(found->size(), 40u);
  // Each address is different, so an entry stored in order of completion instead of request would
  // show here.
  for (std::size_t i = 0; i < 40; ++i) {
    EXPECT_EQ(found->at(i)["email"], emails[i]);
    EXPECT_EQ(found->at(i)["unknown"], false) << i;
  }
  EXPECT_LE(fake->max_in_flight(), 8 + 1);  // the discovery's requests end before the first REPORT
  // Forty lookups, eight at a time, make five rounds of 250 ms, or 1250 ms. A quicker answer would
  // mean more than eight ran at once; all forty together would need only about 250 ms.
  EXPECT_GE(took, std::chrono::milliseconds(1250));
  EXPECT_LT(took, std::chrono::milliseconds(4000)) << "one at a time would take 10 s";
  EXPECT_EQ(reports(), 40u);
}

TEST_F(DavFake, BadRangesAndNoAddressesAreAnsweredWithoutARequest) {
  const std::size_t before = fake->journal().size();
  // An empty address list is answered before the range is looked at: "never" is no date, yet the
  // call succeeds with an empty array.
  auto none = free_busy(Json::array(), "never", "never");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->dump(), "[]");
  // The first two starts fail for want of a "T" and an offset, or of the offset alone. In the
  // fourth case 09:00+09:00 is 00:00Z, the same instant as the end, so an empty range is refused
  // like a reversed one.
  const struct {
    const char* start;
    const char* end;
    const char* message;
  } refused[] = {
      {"2025-03-10 09:00", "2025-03-11T00:00:00Z", "error.validation.invalid_range_start"},
      {"2025-03-10T09:00:00", "2025-03-11T00:00:00Z", "error.validation.invalid_range_start"},
      {"2025-03-10T00:00:00Z", "tomorrow", "error.validation.invalid_range_end"},
      {"2025-03-10T09:00:00+09:00", "2025-03-10T00:00:00Z", "error.validation.range_end_before_start"},
      {"2025-03-11T00:00:00Z", "2025-03-10T00:00:00Z", "error.validation.range_end_before_start"},
  };
  for (const auto& r : refused) {
    auto answer = free_busy({"ann@example.test"}, r.start, r.end);
    ASSERT_FALSE(answer) << r.start;
    EXPECT_EQ(answer.error().value["code"], "VALIDATION") << r.start;
    EXPECT_EQ(answer.error().value["message"], r.message) << r.start;
  }
  // Not even the discovery of the server may have run for a refused range.
  EXPECT_EQ(fake->journal().size(), before);
}

TEST_F(DavFake, ARenameRefusedInsideA207LeavesTheFolderAsItWas) {
  auto refused = call("update_calendar", {{"request", {{"id", "kept"}, {"name", "New"}}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().value["code"], "NETWORK");
  // `rfind` with position 0 can match only at the very start, which makes this a starts-with test.
  EXPECT_EQ(refused.error().value["message"].get<std::string>().rfind("error.network.request_failed: PROPPATCH", 0), 0u)
      << refused.error().value.dump();
  EXPECT_EQ(q("SELECT name FROM calendars WHERE id = 'kept'"), "Kept");

  // The name holds characters XML reserves: the store must keep them as typed, while the request
  // body below must carry them escaped.
  auto renamed = call("update_calendar", {{"request", {{"id", "work"}, {"name", "A & <B>"}, {"color", "#ff0000"}}}});
  ASSERT_TRUE(renamed) << renamed.error().value.dump();
  EXPECT_EQ(q("SELECT name || ' ' || color FROM calendars WHERE id = 'work'"), "A & <B> #ff0000");
  std::vector<std::string> bodies;
  for (const auto& r : fake->journal())
    if (r.method == "PROPPATCH") bodies.push_back(r.body);
  // One refused rename of 'kept', then two for 'work', since the name and the colour go out in
  // separate requests: index 1 is the name, index 2 the colour.
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_NE(bodies[1].find("<X:displayname>A &amp; &lt;B&gt;</X:displayname>"), std::string::npos) << bodies[1];
  EXPECT_NE(bodies[2].find("calendar-color"), std::string::npos) << bodies[2];
}

TEST_F(DavFake, ARefusedMkcalendarOrCollectionDeleteWritesNothingLocally) {
  // 200 stands beside the two errors because a success status other than the expected one must
  // also count as not created.
  for (int status : {403, 405, 200}) {
    fake->script(FakeMatch{.method = "MKCALENDAR", .path = "/dav/home/user/*"}, {FakeAnswer{.status = status}});
    auto made = call("create_calendar",
                     {{"accountId", "acc"}, {"request", {{"name", "A & <B>"}, {"color", "#00ff00"}, {"component_kind", "todo"}}}});
    ASSERT_FALSE(made) << status;
    EXPECT_EQ(made.error().value["code"], "NETWORK");
    EXPECT_NE(made.error().value["message"].get<std::string>().find("MKCALENDAR"), std::string::npos);
  }
  // Just the two folders from SetUp: none of the three refused attempts left a row.
  EXPECT_EQ(q("SELECT COUNT(*) FROM calendars"), "2");
  fake->clear_scripts();
  auto made = call("create_calendar",
                   {{"accountId", "acc"}, {"request", {{"name", "A & <B>"}, {"color", "#00ff00"}, {"component_kind", "todo"}}}});
  ASSERT_TRUE(made) << made.error().value.dump();
  const std::string id = made->get<std::string>();
  EXPECT_EQ(q("SELECT name || ' ' || calendar_type FROM calendars WHERE id = '" + id + "'"), "A & <B> todo");
  const auto url = q("SELECT url FROM calendars WHERE id = '" + id + "'");
  EXPECT_EQ(url.rfind("/dav/home/user/", 0), 0u) << url;
  // The path on the server is not built from the local row's id.
  EXPECT_EQ(url.find(id), std::string::npos);
  std::string body;
  // Keeps the last match, which is the accepted request, as the refused ones came earlier.
  for (const auto& r : fake->journal())
    if (r.method == "MKCALENDAR") body = r.body;
  EXPECT_NE(body.find("<D:displayname>A &amp; &lt;B&gt;</D:displayname>"), std::string::npos) << body;
  EXPECT_NE(body.find("<C:comp name=\"VTODO\"/>"), std::string::npos) << body;

  // The fake answers a collection DELETE with 410: the folder, its todo and its row stay.
  auto gone = call("delete_calendar", {{"calendarId", "work"}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().value["code"], "NETWORK");
  EXPECT_EQ(q("SELECT COUNT(*) FROM todos WHERE calendar_id = 'work'"), "1");
  fake->script(FakeMatch{.method = "DELETE", .path = "/dav/home/user/work/"}, {FakeAnswer{.status = 204}});
  ASSERT_TRUE(call("delete_calendar", {{"calendarId", "work"}}));
  EXPECT_EQ(q("SELECT COUNT(*) FROM calendars WHERE id = 'work'"), "0");
  EXPECT_EQ(q("SELECT COUNT(*) FROM todos"), "0");
  // Being the default is the only thing changed on this folder, and the deletion is then refused
  // with a message of its own.
  test::exec(pool, "UPDATE calendars SET is_default = 1 WHERE id = 'kept'");
  auto standing = call("delete_calendar", {{"calendarId", "kept"}});
  ASSERT_FALSE(standing);
  EXPECT_EQ(standing.error().value["message"], "error.calendar.calendar_delete_failed");
  auto google = call("create_calendar", {{"accountId", "gm"}, {"request", {{"name", "x"}, {"color", "#000"}, {"component_kind", "event"}}}});
  ASSERT_FALSE(google);
  EXPECT_EQ(google.error().value["message"], "error.calendar.gmail_write_unsupported");
}

}  // namespace
}  // namespace brimlet::commands
