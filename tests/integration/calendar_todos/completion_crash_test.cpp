// A recurring todo ticked off over and over by a child copy of this test binary, killed with SIGKILL at random
// moments, against the peers' Radicale: each completion writes a completed copy and advances the series, so after
// every kill the store holds both halves of each completion or neither: as many completed copies as days advanced,
// on the days passed, and the next run goes on from there.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "../../unit/db/db_test_support.h"
#include "account/credential.h"
#include "app/app_state.h"
#include "caldav/client/credentials.h"
#include "commands/areas.h"
#include "commands/registry.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "support/eventually.h"
#include "support/peers.h"
#include "support/test_child.h"

namespace brimlet::commands {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
constexpr const char* kCrashMachine = "todo-completion-crash";
constexpr const char* kCrashPassword = "todocrashpw";
constexpr const char* kCompletionCrashStore = "BRIMLET_TODO_COMPLETION_CRASH_STORE";
constexpr const char* kSeries = "series";

template <typename T>
T crash_run(asio::awaitable<T> task) {
  return rt::block_on(rt::process_executor(), std::move(task));
}

void crash_runtime() {
  if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
}

// The child: ticks the series off until it is killed.
class TodoCompletionCrashChild : public ::testing::Test {
 public:
  void TestBody() override {
    crash_runtime();
    account::credential::testing::reset_key_for_tests(std::string(kCrashMachine));
    auto pool = test::migrated_pool(std::getenv(kCompletionCrashStore));
    auto state = std::make_shared<app::AppState>(app::AppState{pool, platform::AppHandle::create()});
    Registry registry;
    register_calendar_todos(registry);
    const auto* entry = registry.find("update_todo_status");
    ASSERT_NE(entry, nullptr);
    for (int i = 0; i < 10'000; ++i) {
      CallContext context{state->app_handle, "main", state, entry->spec->name, Responder([](Outcome) {}), {}};
      auto done = crash_run(entry->async(context, Args("update_todo_status", {{"todoId", kSeries}, {"completed", true}})));
      ASSERT_TRUE(done) << done.error().value.dump();
    }
  }
};
[[maybe_unused]] const bool completion_child_registered = [] {
  if (std::getenv(kCompletionCrashStore) == nullptr) return false;
  ::testing::RegisterTest("TodoCompletionCrashChild", "Complete", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> ::testing::Test* { return new TodoCompletionCrashChild; });
  return true;
}();

class TodoCompletionCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dir = std::getenv("BRIMLET_PEERS_DIR");
    if (dir == nullptr || std::getenv(kCompletionCrashStore) != nullptr) GTEST_SKIP() << "no DAV peer (run under the mail_peers fixture)";
    auto env = brimlet::testing::read_env_file(std::string(dir) + "/dav.env");
    if (env.empty()) GTEST_SKIP() << "no DAV peer";
    setenv("SSL_CERT_FILE", env.at("TLS_CA").c_str(), 1);
    crash_runtime();
    account::credential::testing::reset_key_for_tests(std::string(kCrashMachine));
    caldav::client::testing::forget_dav_base_urls();
    const std::string local = "todocrash-" + std::to_string(::getpid());
    const std::string user = local + "@example.test";
    std::ofstream(std::string(dir) + "/dav/users", std::ios::app) << user << ":" << kCrashPassword << "\n";
    const std::string base = env.at("DAV_URL"), prefix = "/" + local + "%40example.test/";
    pool = test::migrated_pool(dir_.path());
    test::exec(pool, "INSERT INTO accounts (id, email, display_name, provider, auth_type, is_main, created_at, "
                     "updated_at) VALUES ('acc', '" + user + "', 'T', 'imap', 'password', 1, 't', 't')");
    test::exec(pool, "INSERT INTO server_configs (id, account_id, server_type, host, port, security, username, "
                     "created_at, updated_at) VALUES ('s', 'acc', 'imap', '127.0.0.1', 993, 'tls', 'u', 't', 't')");
    ASSERT_TRUE(crash_run(account::credential::store_password_db(pool, "acc", "imap", kCrashPassword)));
    test::exec(pool, "INSERT INTO app_configs (id, email, appconfig_id, is_applied, raw_json, fetched_at) VALUES ('c', '" +
                         user + "', 1, 1, '{\"AppCalDAVConfiguration\":{\"ServerAddress\":\"127.0.0.1\",\"ServerPort\":" +
                         env.at("DAV_PORT") + "}}', 't')");
    // The pushes the completions start may fail (the collection is not there): only the rows are looked at.
    test::exec(pool, "INSERT INTO calendars (id, account_id, name, url, calendar_type, is_sync, created_at, updated_at) "
                     "VALUES ('tasks', 'acc', 'tasks', '" + prefix + "tasks', 'todo', 1, 't', 't')");
    test::exec(pool, "INSERT INTO todos (id, calendar_id, account_id, uid, summary, due, rrule, status, dirty, "
                     "created_at, updated_at) VALUES ('series', 'tasks', 'acc', 'series-uid', 'Water plants', "
                     "'2030-01-01T09:00:00', 'FREQ=DAILY', 'needs-action', 1, 't', 't')");
  }
  void TearDown() override { account::credential::testing::clear_cache_for_tests(); }

  // Starts the child and kills it `after` later (or when it ends by itself); whether it was still running.
  bool kill_child_after(std::chrono::milliseconds after) {
    const pid_t pid = testing_support::spawn_test_child("TodoCompletionCrashChild.Complete",
                                                        std::string(kCompletionCrashStore) + "=" + dir_.path().string());
    EXPECT_NE(pid, 0);
    // Waiting for the first completion first: a kill during the child's start-up would show nothing.
    const std::string start_count = q("SELECT COUNT(*) FROM todos");
    int status = 0;
    bool ended = false;
    testing_support::poll_until(
        [&] {
          ended = ended || ::waitpid(pid, &status, WNOHANG) == pid;
          return ended || q("SELECT COUNT(*) FROM todos") != start_count;
        },
        60s, 1ms);
    if (!ended) std::this_thread::sleep_for(after);
    ended = ended || ::waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    return !ended;
  }

  std::string q(const std::string& sql) { return test::scalar(pool, sql); }

  test::TempDir dir_;
  db::pool::PoolHandle pool;
};

TEST_F(TodoCompletionCrash, EveryKillLeavesBothRowsOfACompletionOrNeither) {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pause_ms(0, 40);
  int previous_copies = 0;
  for (int round = 0; round < 8; ++round) {
    const auto pause = std::chrono::milliseconds(pause_ms(random));
    ASSERT_TRUE(kill_child_after(pause)) << "the child ended before the kill, round " << round;
    const int copies = std::stoi(q("SELECT COUNT(*) FROM todos WHERE id != 'series'"));
    const std::string due = q("SELECT due FROM todos WHERE id = 'series'");
    SCOPED_TRACE("round " + std::to_string(round) + " after " + std::to_string(pause.count()) + " ms: " +
                 std::to_string(copies) + " copies, series due " + due);
    EXPECT_GT(copies, previous_copies);
    EXPECT_EQ(q("SELECT substr(due, 1, 10) = date('2030-01-01', '+" + std::to_string(copies) +
                " days') FROM todos WHERE id = 'series'"),
              "1");
    // One completed copy per day passed, none twice, none for the day the series is at.
    EXPECT_EQ(q("SELECT COUNT(DISTINCT due) FROM todos WHERE id != 'series' AND status = 'completed' AND rrule IS NULL "
                "AND due < '" + due + "'"),
              std::to_string(copies));
    EXPECT_EQ(q("SELECT COUNT(*) FROM todos WHERE id != 'series' AND uid = 'series-uid'"), "0");
    previous_copies = copies;
  }
}

}  // namespace
}  // namespace brimlet::commands
