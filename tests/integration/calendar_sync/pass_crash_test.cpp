// The account's calendar sync pass killed with SIGKILL, run by a child copy of this test binary against a Radicale
// of the test's own (so the test can also stop it): a first pull killed midway leaves whole rows and no ctag, and
// the next pass completes it with each event once; a pass killed in the middle of pushing a new event leaves it to
// the next pass, which puts it on the server once, never lost, never twice; with the server stopped the pass fails
// with the connect error and keeps the edit, and once the server is back the edit lands once.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "../../unit/db/db_test_support.h"
#include "account/credential.h"
#include "caldav/client/credentials.h"
#include "caldav/client/simple_webdav.h"
#include "calendar/storage/events.h"
#include "calendar/sync/pass.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "support/eventually.h"
#include "support/own_radicale.h"
#include "support/peers.h"
#include "sync/locks.h"

extern char** environ;

namespace brimlet::calendar::sync {
namespace {

using namespace std::chrono_literals;
constexpr const char* kUser = "alice@example.test";
constexpr const char* kDavUserPassword = "alicepw";  // what start-dav.sh gives the user
constexpr const char* kMachine = "caldav-pass-crash";
constexpr const char* kStoreVariable = "BRIMLET_CALDAV_CRASH_STORE";

// The sanitizer build on two cores pulls several times slower than the optimised one.
#if defined(BRIMLET_SANITIZED_PROGRAM)
constexpr auto kPassLimit = 240s;
#else
constexpr auto kPassLimit = 60s;
#endif

template <typename T>
T run_in_test(asio::awaitable<T> task) {
  return rt::block_on(rt::process_executor(), std::move(task));
}

void install_runtime() {
  if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
}

// The server of the test's own, as the pass's user sees it.
class OwnRadicale : public testing::OwnRadicale {
 public:
  using testing::OwnRadicale::OwnRadicale;
  int resources_holding(const std::string& collection, const std::string& needle) const {
    return testing::OwnRadicale::resources_holding(kUser, collection, needle);
  }
};

std::string event_text(int i) {
  char start[32];
  std::snprintf(start, sizeof start, "202501%02dT%02d0000Z", 1 + i % 28, 8 + i % 10);
  return "BEGIN:VEVENT\r\nUID:pulled-" + std::to_string(i) + "\r\nDTSTAMP:20250101T000000Z\r\nDTSTART:" + start +
         "\r\nDURATION:PT30M\r\nSUMMARY:Meeting " + std::to_string(i) + "\r\nEND:VEVENT\r\n";
}

asio::awaitable<std::expected<CalendarSyncSummary, caldav::errors::DavFailure>> account_pass(db::pool::PoolHandle pool) {
  auto done = co_await sync_all(std::move(pool), "acc", std::nullopt, brimlet::sync::locks::account_cancel_token("acc"),
                                PushScanMode::Scheduled);
  co_return done;
}

// The child: registered only in the copy the parent starts, so a normal run lists no such test.
class CaldavPassCrashChild : public ::testing::Test {
 public:
  void TestBody() override {
    install_runtime();
    account::credential::testing::reset_key_for_tests(std::string(kMachine));
    auto pool = test::migrated_pool(std::getenv(kStoreVariable));
    auto done = run_in_test(account_pass(pool));
    ASSERT_TRUE(done) << done.error();
  }
};
[[maybe_unused]] const bool crash_child_registered = [] {
  if (std::getenv(kStoreVariable) == nullptr) return false;
  ::testing::RegisterTest("CaldavPassCrashChild", "Pass", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> ::testing::Test* { return new CaldavPassCrashChild; });
  return true;
}();

class CaldavPassCrash : public ::testing::Test {
 protected:
  // Each test its own port: CTest runs them side by side.
  void start_server(int port) {
    dav = std::make_unique<OwnRadicale>(port);
    ASSERT_TRUE(dav->start());
    setenv("SSL_CERT_FILE", dav->env().at("TLS_CA").c_str(), 1);
    install_runtime();
    account::credential::testing::reset_key_for_tests(std::string(kMachine));
    caldav::client::testing::forget_dav_base_urls();
    pool = test::migrated_pool(dir.path());
    test::exec(pool, std::string("INSERT INTO accounts (id, email, display_name, provider, auth_type, is_main, "
                                 "created_at, updated_at) VALUES ('acc', '") + kUser + "', 'A', 'imap', 'password', 1, "
                                 "'2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')");
    test::exec(pool,
               "INSERT INTO server_configs (id, account_id, server_type, host, port, security, username, created_at, "
               "updated_at) VALUES ('s', 'acc', 'imap', '127.0.0.1', 993, 'tls', 'u', 't', 't')");
    ASSERT_TRUE(run_in_test(account::credential::store_password_db(pool, "acc", "imap", kDavUserPassword)));
    test::exec(pool, std::string("INSERT INTO app_configs (id, email, appconfig_id, is_applied, raw_json, fetched_at) "
                                 "VALUES ('c', '") + kUser + "', 1, 1, '{\"AppCalDAVConfiguration\":{\"ServerAddress\":"
                                 "\"127.0.0.1\",\"ServerPort\":" + dav->env().at("DAV_PORT") + "}}', 't')");
    test::exec(pool, "INSERT INTO settings (scope, key, value, updated_at) VALUES ('meta', 'settings_bootstrapped', "
                     "'true', 't')");
  }
  void TearDown() override { account::credential::testing::clear_cache_for_tests(); }

  // The collection "Default" with `count` events, in one PUT the server files as one resource per event.
  void seed_default(int count) {
    std::string whole = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Brimlet//Test//EN\r\n";
    for (int i = 0; i < count; ++i) whole += event_text(i);
    whole += "END:VCALENDAR\r\n";
    auto put = run_in_test(web().put_create(dav->base() + "/" + kUser + "/Default/", whole, "text/calendar; charset=utf-8"));
    ASSERT_TRUE(put) << put.error();
  }

  // A child pass over the store, killed once `ready` holds; whether it held before the child ended.
  bool kill_child_pass_when(const std::function<bool()>& ready) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    env_text.push_back(std::string(kStoreVariable) + "=" + dir.path().string());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=CaldavPassCrashChild.Pass";
    std::vector<char*> argv{const_cast<char*>(self.c_str()), filter.data(), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    int status = 0;
    bool ended = false;
    const bool held = testing_support::poll_until(
        [&] {
          ended = ended || ::waitpid(pid, &status, WNOHANG) == pid;
          return ended || ready();
        },
        kPassLimit, 1ms);
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    return held && !ended;
  }

  std::string q(const std::string& sql) { return test::scalar(pool, sql); }
  caldav::client::SimpleWebDav web() const { return {kUser, caldav::client::BasicAuth{kDavUserPassword}}; }

  test::TempDir dir;
  db::pool::PoolHandle pool;
  std::unique_ptr<OwnRadicale> dav;
};

// 1,000 events, not 10,000: the kill has to land between the first and the last row write, and the rows of one
// REPORT are written one by one, so any size past a handful shows a ctag stored too early or a row written halfway;
// the server files a whole-calendar upload slowly (3,000 events took a minute and a half beside other work), so the
// fixture stays small. The optimised build writes 1,000 rows within one slice of the pull's writes (50 ms), so
// that the first rows it shows are all of them: there it takes more.
#ifdef NDEBUG
constexpr int kPulled = 5'000;
#else
constexpr int kPulled = 1'000;
#endif

TEST_F(CaldavPassCrash, AFirstPullKilledMidwayLeavesWholeRowsAndTheNextPassCompletesIt) {
  start_server(BRIMLET_CALDAV_CRASH_DAV_PORT);
  seed_default(kPulled);
  ASSERT_TRUE(kill_child_pass_when([&] { return q("SELECT COUNT(*) FROM events") != "0"; }))
      << "the pull ended before the kill";
  const int written = std::stoi(q("SELECT COUNT(*) FROM events"));
  EXPECT_LT(written, kPulled);
  // Every row there is whole, and the collection is not marked as read.
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE etag IS NULL OR ical_data NOT LIKE '%UID:' || uid || '%' OR "
              "summary != 'Meeting ' || substr(uid, 8) OR dirty != 0"),
            "0");
  EXPECT_EQ(q("SELECT COUNT(*) FROM calendars WHERE ctag IS NOT NULL"), "0");

  auto next = run_in_test(account_pass(pool));
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(q("SELECT COUNT(*) || ' ' || COUNT(DISTINCT uid) FROM events"),
            std::to_string(kPulled) + " " + std::to_string(kPulled));
  EXPECT_EQ(q("SELECT COUNT(*) FROM calendars WHERE ctag IS NOT NULL"), "1");
  std::printf("killed with %d of %d events written\n", written, kPulled);
}

// A new event as the create command stores it: dirty, no ETag, its resource path chosen.
void store_new_event(const db::pool::PoolHandle& pool, const std::string& calendar_id, const std::string& uid,
                     const std::string& summary, const std::string& path) {
  storage::EventValues v;
  v.calendar_id = calendar_id;
  v.account_id = "acc";
  v.uid = uid;
  v.dtstart = "2025-03-10T09:00:00Z";
  v.dtend = "2025-03-10T10:00:00Z";
  v.summary = summary;
  v.url = path;
  v.ical_data = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Brimlet//Test//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
                "\r\nDTSTAMP:20250101T000000Z\r\nDTSTART:20250310T090000Z\r\nDTEND:20250310T100000Z\r\nSUMMARY:" +
                summary + "\r\nSEQUENCE:0\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  v.dirty = true;
  auto saved = run_in_test(storage::save_event(pool, std::move(v)));
  ASSERT_TRUE(saved) << saved.error();
}

TEST_F(CaldavPassCrash, APushCutByAKillOrAStoppedServerLandsOnceLater) {
  start_server(BRIMLET_CALDAV_CRASH_DAV_PORT + 1);
  seed_default(1);
  ASSERT_TRUE(run_in_test(account_pass(pool)));
  const auto def = q("SELECT id FROM calendars WHERE url LIKE '%/Default/'");
  const auto path = q("SELECT url FROM calendars WHERE id = '" + def + "'");
  {
    // Where in the pass the kill lands varies: before the PUT, during it, after it, before the pull that settles the
    // row. A first pass left to finish gives its length, then kills fall at random moments within it; every one
    // leaves the event for the next pass, which must put it on the server exactly once.
    const auto started_at = std::chrono::steady_clock::now();
    store_new_event(pool, def, "timed", "Timed", path + "timed.ics");
    EXPECT_FALSE(kill_child_pass_when([] { return false; }));
    const auto whole = std::chrono::steady_clock::now() - started_at;
    EXPECT_EQ(dav->resources_holding("Default", "UID:timed"), 1);
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    std::uniform_int_distribution<long> moment(0, std::chrono::duration_cast<std::chrono::microseconds>(whole).count());
    for (int round = 0; round < 5; ++round) {
      const std::string uid = "cut-" + std::to_string(round);
      const auto after = std::chrono::microseconds(moment(random));
      SCOPED_TRACE("seed " + std::to_string(seed) + ", killed after " + std::to_string(after.count()) + " us");
      store_new_event(pool, def, uid, "Cut off", path + uid + ".ics");
      const auto spawned = std::chrono::steady_clock::now();
      (void)kill_child_pass_when([&] { return std::chrono::steady_clock::now() - spawned >= after; });
      // A push the kill cut off counts as in flight for a minute; the test moves its mark back instead of waiting.
      test::exec(pool, "UPDATE events SET last_push_at = '2020-01-01T00:00:00Z' WHERE uid = '" + uid + "'");
      auto next = run_in_test(account_pass(pool));
      ASSERT_TRUE(next) << next.error();
      EXPECT_EQ(dav->resources_holding("Default", "UID:" + uid), 1);
      EXPECT_EQ(q("SELECT COUNT(*) || ' ' || dirty FROM events WHERE uid = '" + uid + "'"), "1 0");
    }
  }
  {
    SCOPED_TRACE("the server stopped, then back");
    ASSERT_TRUE(dav->stop()) << "the server still takes connections";
    store_new_event(pool, def, "offline", "Made offline", path + "offline.ics");
    auto failed = run_in_test(account_pass(pool));
    ASSERT_FALSE(failed);
    // The connect ladder falls back to the base URL when no service record answers, so the failure is the first
    // request's.
    EXPECT_TRUE(failed.error().text.starts_with("error.network.")) << failed.error();
    EXPECT_EQ(q("SELECT dirty FROM events WHERE uid = 'offline'"), "1");
    // Whether that pass got as far as the PUT depends on how fast this machine's resolver gives up on the service
    // record: a PUT that failed holds the event back for a minute, which the test moves past instead of waiting.
    test::exec(pool, "UPDATE events SET last_push_at = '2020-01-01T00:00:00Z' WHERE uid = 'offline'");
    ASSERT_TRUE(dav->start());
    auto back = run_in_test(account_pass(pool));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(dav->resources_holding("Default", "UID:offline"), 1);
    EXPECT_EQ(q("SELECT COUNT(*) || ' ' || dirty FROM events WHERE uid = 'offline'"), "1 0");
  }
}

}  // namespace
}  // namespace brimlet::calendar::sync
