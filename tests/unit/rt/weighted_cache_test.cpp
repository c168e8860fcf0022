// The weighted cache: capacity by weight with the least recently used leaving first, the lifetime each entry got
// when stored (on a manual clock), invalidation, and one load per key, where a waiter takes over when the loading
// task is aborted or its loader throws.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "rt/notify.h"
#include "rt/weighted_cache.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::rt {
namespace {

using namespace std::chrono_literals;

struct Value {
  std::string text;
  std::chrono::seconds life{100};
};

class WeightedCacheTest : public testing::RtTest {
 protected:
  ManualClock clock;
  WeightedCache<Value> cache{
      100, [](const std::string& key, const Value& v) { return static_cast<std::uint32_t>(key.size() + v.text.size()); },
      [](const std::string&, const Value& v) -> Clock::duration { return v.life; }, clock};
};

TEST_F(WeightedCacheTest, StaysWithinItsWeightDroppingTheLeastRecentlyUsed) {
  cache.insert("a", {std::string(29, 'x')});  // 30 each
  cache.insert("b", {std::string(29, 'x')});
  cache.insert("c", {std::string(29, 'x')});
  ASSERT_TRUE(cache.get("a"));               // "b" is now the least recently used
  cache.insert("d", {std::string(29, 'x')});  // 120 > 100: one must leave
  EXPECT_FALSE(cache.get("b"));
  EXPECT_TRUE(cache.get("a"));
  EXPECT_TRUE(cache.get("c"));
  EXPECT_TRUE(cache.get("d"));
  EXPECT_EQ(cache.weight(), 90u);
  cache.insert("huge", {std::string(200, 'x')});  // heavier than everything: not kept, nothing pushed out
  EXPECT_FALSE(cache.get("huge"));
  EXPECT_EQ(cache.size(), 3u);
  cache.insert("a", {"y"});  // replacing reweighs
  EXPECT_EQ(cache.weight(), 62u);
  cache.invalidate_all();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.weight(), 0u);
}

TEST_F(WeightedCacheTest, EachEntryLivesTheTimeItGotWhenStoredReadsDoNotExtendIt) {
  cache.insert("short", {"s", 60s});
  cache.insert("long", {"l", 600s});
  clock.advance(59s);
  EXPECT_TRUE(cache.get("short"));
  clock.advance(1s);
  EXPECT_FALSE(cache.get("short"));
  clock.advance(539s);
  EXPECT_TRUE(cache.get("long"));
  clock.advance(1s);
  EXPECT_FALSE(cache.get("long"));
  EXPECT_EQ(cache.weight(), 0u);
}

TEST_F(WeightedCacheTest, ConcurrentCallersOfOneKeyShareOneLoad) {
  std::atomic<int> loads{0};
  Notify release;
  auto loader = [&]() -> asio::awaitable<Value> {
    ++loads;
    co_await release.notified();
    co_return Value{"loaded"};
  };
  std::vector<TaskHandle<Value>> tasks;
  for (int i = 0; i < 10; ++i) tasks.push_back(spawn(ex(), cache.get_or_load("k", loader)));
  ASSERT_TRUE(testing::eventually([&] { return loads.load() == 1 && release.waiters() == 1; }));
  release.notify_one();
  for (auto& task : tasks) {
    auto got = join(task);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text, "loaded");
  }
  EXPECT_EQ(loads.load(), 1);
  EXPECT_EQ(run(cache.get_or_load("k", loader)).text, "loaded");  // a hit
  EXPECT_EQ(loads.load(), 1);
}

TEST_F(WeightedCacheTest, AWaiterTakesOverFromALoaderThatWentAway) {
  std::atomic<int> loads{0};
  Notify hold;
  auto stuck = [&]() -> asio::awaitable<Value> {
    ++loads;
    co_await hold.notified();  // never released
    co_return Value{"never"};
  };
  auto first = spawn(ex(), cache.get_or_load("k", stuck));
  ASSERT_TRUE(testing::eventually([&] { return loads.load() == 1; }));
  auto own = [&]() -> asio::awaitable<Value> {
    ++loads;
    co_return Value{"second"};
  };
  auto waiter = spawn(ex(), cache.get_or_load("k", own));
  first.abort();
  auto got = join(waiter);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, "second");
  EXPECT_EQ(loads.load(), 2);

  auto throws = [&]() -> asio::awaitable<Value> {
    throw std::runtime_error("loader failed");
    co_return Value{};
  };
  EXPECT_THROW(run(cache.get_or_load("t", throws)), std::runtime_error);
  EXPECT_EQ(run(cache.get_or_load("t", own)).text, "second");
}

}  // namespace
}  // namespace brimlet::rt
