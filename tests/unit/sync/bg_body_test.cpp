// The background body task table: a kick leaves a running task alone and skips the profile read, a launch without
// kick replaces it, a late end of a replaced or cancelled task never removes a newer entry, and mail off starts
// nothing. The loop and the profile are fakes.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "sync/bg_body.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::sync::bg_body {
namespace {

using account::manager::AccountSyncProfile;
using rt::testing::eventually;

// The mutex guards `profiles` and `tokens`, which loop and profile coroutines touch from executor
// threads while the test body runs. The counters are atomic so a test can poll them without the
// lock.
struct Fakes {
  std::mutex mutex;
  std::map<std::string, std::optional<AccountSyncProfile>> profiles;
  std::atomic<int> profile_reads{0};
  std::atomic<int> loops_started{0};
  std::atomic<int> loops_ended{0};
  // Loops run until their token is cancelled, or end at once when `finish_at_once`.
  std::atomic<bool> finish_at_once{false};
  std::vector<rt::CancellationToken> tokens;
};

class BgBody : public rt::testing::RtTest {
 protected:
  // Held by shared pointer and copied into both lambdas, so a coroutine still running while the
  // fixture is torn down keeps valid state.
  std::shared_ptr<Fakes> fakes = std::make_shared<Fakes>();
  BgBodyManager manager{
      [f = fakes](std::optional<platform::AppHandle>, db::pool::PoolHandle, std::string, rt::CancellationToken token,
                  bool) -> asio::awaitable<void> {
        {
          // The inner scope ends the lock before the co_await below. A coroutine may resume on
          // another thread, and a std::mutex must be unlocked by the thread that locked it.
          std::lock_guard lock(f->mutex);
          f->tokens.push_back(token);
        }
        ++f->loops_started;
        // The flag is read once per loop, so changing it later does not release a loop that
        // already waits on its token.
        if (!f->finish_at_once) co_await token.cancelled();
        ++f->loops_ended;
      },
      [f = fakes](db::pool::PoolHandle, std::string id) -> asio::awaitable<std::optional<AccountSyncProfile>> {
        // Counted before the lookup, so a read that finds no profile counts as well.
        ++f->profile_reads;
        std::lock_guard lock(f->mutex);
        auto it = f->profiles.find(id);
        co_return it == f->profiles.end() ? std::nullopt : it->second;
      },
      ex()};

  void mail(const std::string& id, bool enabled, bool allowed = true) {
    AccountSyncProfile p;
    p.mail_enabled = enabled;
    p.mail_allowed = allowed;
    std::lock_guard lock(fakes->mutex);
    fakes->profiles[id] = p;
  }
  std::optional<std::uint64_t> gen(const std::string& id) { return run(manager.generation_of(id)); }
  void launch(const std::string& id, bool kick) { run(manager.launch(std::nullopt, nullptr, id, kick)); }
};

TEST_F(BgBody, KickLeavesARunningTaskAloneRestartReplacesIt) {
  mail("a", true);
  launch("a", true);
  ASSERT_TRUE(eventually([&] { return fakes->loops_started == 1; }));
  const auto first = gen("a");
  ASSERT_TRUE(first);

  launch("a", true);
  // The one read belongs to the first launch, which was also a kick but found no running task.
  EXPECT_EQ(fakes->profile_reads, 1) << "a kick on a running task reads no profile";
  EXPECT_EQ(gen("a"), first);

  launch("a", false);
  ASSERT_TRUE(eventually([&] { return fakes->loops_started == 2; }));
  const auto second = gen("a");
  ASSERT_TRUE(second);
  // Generations grow with each replacement, which lets the end of an old task be told apart from
  // its successor's entry.
  EXPECT_GT(*second, *first);
  // The replaced task sees its cancellation, ends, and leaves the new entry in place.
  ASSERT_TRUE(eventually([&] { return fakes->loops_ended == 1; }));
  ASSERT_TRUE(eventually([&] { return gen("a").has_value(); }));
  EXPECT_EQ(gen("a"), second);

  run(manager.cancel("a"));
  ASSERT_TRUE(eventually([&] { return fakes->loops_ended == 2; }));
  // Not polled: the entry must be gone by the time the cancelled loop has counted its end.
  EXPECT_FALSE(gen("a"));
}

TEST_F(BgBody, MailOffOrMissingAccountStartsNothingAndKeepsAnOldEntry) {
  launch("missing", false);
  mail("off", false);
  launch("off", false);
  // Three ways to be refused: no profile at all, mail not enabled, and here mail enabled but not
  // allowed.
  mail("policy", true, false);
  launch("policy", false);
  EXPECT_EQ(fakes->loops_started, 0);

  mail("later-off", true);
  launch("later-off", false);
  ASSERT_TRUE(eventually([&] { return fakes->loops_started == 1; }));
  const auto before = gen("later-off");
  mail("later-off", false);
  launch("later-off", false);
  // Without a kick this launch would replace the task, but the mail check comes first, so the
  // running loop keeps its generation and is not cancelled.
  EXPECT_EQ(gen("later-off"), before) << "an entry from before is not touched";
  EXPECT_EQ(fakes->loops_ended, 0);
  run(manager.cancel_all());
  ASSERT_TRUE(eventually([&] { return fakes->loops_ended == 1; }));
  EXPECT_FALSE(gen("later-off"));
}

TEST_F(BgBody, AFinishedTaskRemovesItsEntryAndConcurrentLaunchesStartOne) {
  mail("c", true);
  fakes->finish_at_once = true;
  launch("c", false);
  ASSERT_TRUE(eventually([&] { return fakes->loops_ended == 1; }));
  // The loop counts its end before it returns, so its entry may outlive the count for a moment and
  // is polled for separately.
  ASSERT_TRUE(eventually([&] { return !gen("c").has_value() && fakes->loops_ended == 1; }));

  fakes->finish_at_once = false;
  // Both launches are spawned before either is joined, so they can overlap.
  auto one = rt::spawn(ex(), manager.launch(std::nullopt, nullptr, "c", true));
  auto two = rt::spawn(ex(), manager.launch(std::nullopt, nullptr, "c", true));
  join(one);
  join(two);
  // The count covers the whole test: one start from the finished task plus one for both kicks
  // makes 2.
  ASSERT_TRUE(eventually([&] { return fakes->loops_started == 2; }));
  EXPECT_EQ(fakes->loops_started, 2) << "two kicks at once start exactly one task";
  run(manager.cancel_all());
}

}  // namespace
}  // namespace brimlet::sync::bg_body
