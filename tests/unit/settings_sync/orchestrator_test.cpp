// The main account's orchestrator against a scripted transport: the bootstrap gate, the single-flight push with
// its one extra pass, the conflict path, the compare-and-set clean-ups and the pull's identity checks.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "../db/db_test_support.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "settings/orchestrator.h"

namespace brimlet::settings::orchestrator {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using sync_client::PullResult;
using sync_client::SettingsPushOutcome;

// Runs a coroutine on the process executor and blocks the calling thread until its result is
// there, so test bodies can stay ordinary functions. The process runtime must be installed first,
// which SetUp does.
template <typename T>
T block(asio::awaitable<T> task) {
  return rt::block_on(rt::process_executor(), std::move(task));
}

// Stands in for the server. Tests queue answers, hold a call open with the two flags, or hook into
// a push, then read what was sent. With no script a push succeeds and a pull reports that nothing
// changed.
class ScriptedTransport final : public sync_client::SettingsSyncTransport {
 public:
  // The answer is taken from the queue under the lock but produced after the hold ends. The lock
  // is confined to the inner block because a std::mutex must not be held across co_await: the
  // coroutine may resume on another thread, and the unlock has to come from the thread that
  // locked.
  asio::awaitable<SettingsResult<std::optional<PullResult>>> pull(std::string, bool conditional) override {
    std::function<SettingsResult<std::optional<PullResult>>()> next;
    {
      std::lock_guard lock(mutex);
      ++pulls;
      conditional_pulls += conditional;
      if (!pull_answers.empty()) {
        next = std::move(pull_answers.front());
        pull_answers.pop_front();
      }
    }
    while (hold_pull.load()) co_await rt::system_clock().sleep_for(2ms);
    // An empty optional stands for a 304 answer.
    if (!next) co_return std::optional<PullResult>{};
    co_return next();
  }
  // The order is what the tests rely on: record the body, count the push as in flight, run the
  // hook, wait out the hold, answer. An edit made by the hook therefore lands after the body was
  // built and before the orchestrator learns the outcome.
  asio::awaitable<SettingsResult<SettingsPushOutcome>> push(std::string, sync_client::ServerSettingsDoc doc) override {
    SettingsPushOutcome answer = SettingsPushOutcome::pushed();
    std::function<void()> during;
    {
      std::lock_guard lock(mutex);
      bodies.push_back(*sync_adapter::to_wire(doc));
      if (!push_answers.empty()) {
        answer = push_answers.front();
        push_answers.pop_front();
      }
      during = std::move(during_push);
      // A moved-from std::function is left in an unspecified state, so it is emptied explicitly
      // and the hook runs for one push.
      during_push = nullptr;
    }
    ++in_push;
    // Keeps the highest number of pushes seen at once; a single-flight orchestrator must leave it
    // at 1.
    max_in_push = std::max(max_in_push.load(), in_push.load());
    // Called outside the lock, since a hook that used push_count or body would otherwise deadlock
    // on the non-recursive mutex.
    if (during) during();
    while (hold_push.load()) co_await rt::system_clock().sleep_for(2ms);
    --in_push;
    co_return answer;
  }

  std::size_t push_count() {
    std::lock_guard lock(mutex);
    return bodies.size();
  }
  std::string body(std::size_t i) {
    std::lock_guard lock(mutex);
    return bodies.at(i);
  }

  std::mutex mutex;
  std::deque<std::function<SettingsResult<std::optional<PullResult>>()>> pull_answers;
  std::deque<SettingsPushOutcome> push_answers;
  std::function<void()> during_push;
  std::vector<std::string> bodies;
  int pulls = 0;
  int conditional_pulls = 0;
  // The flags and counters are atomics because the test thread changes or polls them while a call
  // is suspended in its hold loop.
  std::atomic<bool> hold_push{false};
  std::atomic<bool> hold_pull{false};
  std::atomic<int> in_push{0};
  std::atomic<int> max_in_push{0};
};

// Builds a pull answer with just an email section, a version and perhaps an ETag; the other
// sections keep their defaults.
PullResult document(Json email, std::int64_t version, std::optional<std::string> etag = std::nullopt) {
  PullResult r;
  r.body.email = std::move(email);
  r.body.version = version;
  r.etag = std::move(etag);
  return r;
}

// Joins a real database holding one main account, m1, to the scripted transport. The bootstrap
// gate starts closed, so a test that wants its pushes sent calls bootstrap() first or lets a pull
// open the gate.
class Orchestrator : public ::testing::Test {
 protected:
  void SetUp() override {
    // The runtime belongs to the process and outlives each fixture, so the first test to arrive
    // installs it and later ones reuse it.
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
    pool = test::migrated_pool(dir.path());
    test::exec(pool, "INSERT INTO accounts (id, email, display_name, provider, is_main, created_at, updated_at) VALUES "
                     "('m1', 'm@x.test', 'M', 'quorvane', 1, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
    transport = std::make_shared<ScriptedTransport>();
    orch = std::make_shared<SettingsSyncOrchestrator>(pool, transport, std::nullopt, rt::process_executor());
  }
  // Writes the gate's row directly, sparing the test a first pull that would show up in the
  // transport's counts.
  void bootstrap() {
    test::exec(pool, "INSERT INTO settings (scope, key, value, dirty, deleted) VALUES "
                     "('meta', 'settings_bootstrapped', 'true', 0, 0)");
  }
  // Goes through the repo and not raw SQL, because the repo marks the row dirty, and that mark is
  // what a push looks for.
  void set(const std::string& scope, const std::string& key, Json value) {
    SettingsRepo repo(pool);
    ASSERT_TRUE(block(repo.set(scope, key, std::move(value))));
  }
  std::string row(const std::string& scope, const std::string& key) {
    return test::scalar(pool, "SELECT value || '|' || dirty || '|' || deleted FROM settings WHERE scope = '" + scope +
                                  "' AND key = '" + key + "'");
  }
  // Takes two idle readings 30 ms apart, since a single one may fall between two passes. The sleep
  // before the first reading gives a push that was just queued time to start. Returns false when
  // the limit runs out.
  bool wait_idle(std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(20ms);
      if (!orch->push_state().snapshot().in_flight) {
        std::this_thread::sleep_for(30ms);
        if (!orch->push_state().snapshot().in_flight) return true;
      }
    }
    return false;
  }
  test::TempDir dir;
  db::pool::PoolHandle pool;
  std::shared_ptr<ScriptedTransport> transport;
  std::shared_ptr<SettingsSyncOrchestrator> orch;
};

TEST_F(Orchestrator, ClosedGateSendsNothingAndTheFirstPullSendsWhatWaited) {
  set("email", "viewMode", "list");
  // A closed gate is not an error: the call succeeds, sends nothing and leaves the row dirty for
  // later.
  ASSERT_TRUE(block(orch->run_push_with_conflict_retry("m1")));
  EXPECT_EQ(transport->push_count(), 0u);
  EXPECT_EQ(row("email", "viewMode"), "\"list\"|1|0");
  // The first pull answers 304 on a fresh database: the gate opens and the sweep pushes.
  ASSERT_TRUE(block(orch->run_pull("m1")));
  EXPECT_EQ(row("meta", "settings_bootstrapped"), "true|0|0");
  // The sweep runs in the background after run_pull has returned, so its push must be waited for.
  ASSERT_TRUE(wait_idle());
  ASSERT_EQ(transport->push_count(), 1u);
  EXPECT_NE(transport->body(0).find("\"viewMode\":\"list\""), std::string::npos);
  EXPECT_EQ(row("email", "viewMode"), "\"list\"|0|0");
}

TEST_F(Orchestrator, TenRequestsDuringASlowPushCostOneMorePass) {
  bootstrap();
  set("email", "viewMode", "v0");
  // Set before the push is queued, so the first push cannot finish early.
  transport->hold_push = true;
  orch->queue_push("m1");
  // Waits up to 200 x 5 ms for the first push to arrive. From then on its body is fixed at v0 and
  // the ten edits that follow can only travel in a later one.
  for (int i = 0; i < 200 && transport->in_push.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(transport->in_push.load(), 1);
  for (int i = 1; i <= 10; ++i) {
    set("email", "viewMode", "v" + std::to_string(i));
    orch->queue_push("m1");
  }
  // Leaves time for a second push to start beside the held one, which max_in_push would then
  // reveal.
  std::this_thread::sleep_for(100ms);
  transport->hold_push = false;
  ASSERT_TRUE(wait_idle());
  // One push with v0 and one with v10: the ten requests merge into a single further pass, which
  // reads the latest value when it builds.
  EXPECT_EQ(transport->push_count(), 2u);
  EXPECT_EQ(transport->max_in_push.load(), 1);
  EXPECT_NE(transport->body(1).find("\"viewMode\":\"v10\""), std::string::npos);
  // The first success must not clear the mark, because the row no longer held v0. The second one
  // matches and does.
  EXPECT_EQ(row("email", "viewMode"), "\"v10\"|0|0");
}

TEST_F(Orchestrator, AnEditDuringThePutStaysDirtyAndADeletionTravelsAsNull) {
  bootstrap();
  set("email", "viewMode", "list");
  set("email", "mailUseThread", true);
  SettingsRepo repo(pool);
  // Leaves a tombstone, not a missing row; without it the build could not know that a null has to
  // be sent.
  ASSERT_TRUE(block(repo.remove("email", "mailUseThread")));
  transport->during_push = [this] { set("email", "viewMode", "thread"); };
  ASSERT_TRUE(block(orch->run_push_with_conflict_retry("m1")));
  ASSERT_EQ(transport->push_count(), 1u);
  EXPECT_NE(transport->body(0).find("\"email\":{\"mailUseThread\":null,\"viewMode\":\"list\"}"), std::string::npos)
      << transport->body(0);
  EXPECT_EQ(row("email", "viewMode"), "\"thread\"|1|0");  // edited after the build: still dirty
  EXPECT_EQ(row("email", "mailUseThread"), "<none>");       // the tombstone went
}

TEST_F(Orchestrator, ConflictPullsOnceAndRebuildsASecondConflictKeepsRowsDirty) {
  bootstrap();
  set("email", "viewMode", "list");
  // The first PUT is refused and the retry accepted, with the pull below in between.
  transport->push_answers = {SettingsPushOutcome::conflict(), SettingsPushOutcome::pushed()};
  transport->pull_answers.push_back([] {
    return SettingsResult<std::optional<PullResult>>(document({{"viewMode", "server"}, {"autoAdvanced", "next"}}, 8));
  });
  ASSERT_TRUE(block(orch->run_push_with_conflict_retry("m1")));
  ASSERT_EQ(transport->push_count(), 2u);
  EXPECT_EQ(transport->pulls, 1);
  EXPECT_EQ(transport->conditional_pulls, 0);  // after a refusal the whole document, whatever ETag is held
  // Both changes: ours (still dirty, so the pull left it) and the other device's, at the pulled version.
  EXPECT_NE(transport->body(1).find("\"email\":{\"autoAdvanced\":\"next\",\"viewMode\":\"list\"},"), std::string::npos)
      << transport->body(1);
  EXPECT_NE(transport->body(1).find("\"version\":8}"), std::string::npos);
  // Clean after the retry was accepted, with the local "list" kept over the server's "server".
  EXPECT_EQ(row("email", "viewMode"), "\"list\"|0|0");

  set("email", "viewMode", "grid");
  // Both attempts are refused this time. The run stops after its second push, making four in
  // total, and still reports success; the edit stays dirty for a later run.
  transport->push_answers = {SettingsPushOutcome::conflict(), SettingsPushOutcome::conflict()};
  ASSERT_TRUE(block(orch->run_push_with_conflict_retry("m1")));
  EXPECT_EQ(transport->push_count(), 4u);
  EXPECT_EQ(row("email", "viewMode"), "\"grid\"|1|0");
}

TEST_F(Orchestrator, FailedPushKeepsRowsDirtyAndOnlyDirtyOffContractKeysSendNothing) {
  bootstrap();
  set("email", "viewMode", "list");
  // A failed push is an outcome, not an error of the run, so the call below still returns success.
  transport->push_answers = {SettingsPushOutcome::failed("error.platform.server.internal: ")};
  ASSERT_TRUE(block(orch->run_push_with_conflict_retry("m1")));
  EXPECT_EQ(row("email", "viewMode"), "\"list\"|1|0");
  // Clears the mark by hand, leaving the row outside the contract as the sole dirty one.
  test::exec(pool, "UPDATE settings SET dirty = 0 WHERE scope = 'email'");
  set("email", "notInTheContract", 1);
  ASSERT_TRUE(block(orch->run_push_with_conflict_retry("m1")));
  // Still the one push from the first half: a dirty row that cannot be sent is no reason for a
  // request, and it keeps its mark.
  EXPECT_EQ(transport->push_count(), 1u);
  EXPECT_EQ(row("email", "notInTheContract"), "1|1|0");
}

TEST_F(Orchestrator, PullDiscardsTheAnswerWhenTheAccountWentMeanwhile) {
  // Keeps the pull open, so that the account can be deleted between the request and the use of its
  // answer.
  transport->hold_pull = true;
  transport->pull_answers.push_back(
      [] { return SettingsResult<std::optional<PullResult>>(document({{"viewMode", "thread"}}, 3, "e1")); });
  auto pulling = rt::spawn(rt::process_executor(), orch->run_pull("m1"));
  // The transport counts the pull before it waits, so a count of 1 means the request is out and
  // held.
  for (int i = 0; i < 200 && transport->pulls == 0; ++i) std::this_thread::sleep_for(5ms);
  // A second pull while one is out returns at once without asking the server.
  ASSERT_TRUE(block(orch->run_pull("m1")));
  EXPECT_EQ(transport->pulls, 1);
  test::exec(pool, "DELETE FROM accounts WHERE id = 'm1'");
  transport->hold_pull = false;
  auto joined = block(pulling.join());
  // The outer value says that the task finished, the inner one is the pull's own result. Dropping
  // a stale answer counts as success.
  ASSERT_TRUE(joined && *joined);
  // Settings, ETag and gate must all stay untouched, or whichever account signs in next would
  // inherit them.
  EXPECT_EQ(row("email", "viewMode"), "<none>");
  EXPECT_EQ(row("meta", "settings_etag"), "<none>");
  EXPECT_EQ(row("meta", "settings_bootstrapped"), "<none>");
}

TEST_F(Orchestrator, AFailedApplyStoresNoEtagAndTheNextPullAppliesAgain) {
  // The store fails on the last section's write.
  test::exec(pool, "CREATE TRIGGER refuse_todo BEFORE INSERT ON settings WHEN NEW.scope = 'todo' "
                   "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  transport->pull_answers.push_back([] {
    auto doc = document({{"viewMode", "thread"}}, 3, "e1");
    doc.body.todo = {{"defaultFolder", "f"}};
    return SettingsResult<std::optional<PullResult>>(std::move(doc));
  });
  transport->pull_answers.push_back(
      [] { return SettingsResult<std::optional<PullResult>>(document({{"viewMode", "thread"}}, 3, "e2")); });
  EXPECT_FALSE(block(orch->run_pull("m1")));
  EXPECT_EQ(row("email", "viewMode"), "<none>");
  // A stored e1 would make the next conditional request come back as not modified, and the rows
  // lost in the rollback would never arrive.
  EXPECT_EQ(row("meta", "settings_etag"), "<none>");
  EXPECT_EQ(row("meta", "settings_bootstrapped"), "<none>");
  test::exec(pool, "DROP TRIGGER refuse_todo");
  ASSERT_TRUE(block(orch->run_pull("m1")));  // a failure left no cool-down
  EXPECT_EQ(row("email", "viewMode"), "\"thread\"|0|0");
  // Holding e2 proves that the second answer was fetched and applied, not the first one replayed.
  EXPECT_EQ(row("meta", "settings_etag"), "\"e2\"|0|0");
}

TEST_F(Orchestrator, ASubAccountIsNeverPulledNorPushed) {
  test::exec(pool, "INSERT INTO accounts (id, email, display_name, provider, is_main, created_at, updated_at) VALUES "
                   "('s1', 's@x.test', 'S', 'quorvane', 0, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  // With the gate open and a dirty row waiting, the account being no main account is what is left
  // to stop the push.
  bootstrap();
  set("email", "viewMode", "list");
  ASSERT_TRUE(block(orch->run_pull("s1")));
  EXPECT_EQ(transport->pulls, 0);
  orch->queue_push("s1");
  // queue_push gives nothing to wait on, so the test allows a fixed time in which a wrong push
  // would show up.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(transport->push_count(), 0u);
}

}  // namespace
}  // namespace brimlet::settings::orchestrator
