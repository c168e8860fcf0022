// Users' syncs of one account join the pass still waiting for its turn: one pass runs for all of them, each hears its
// result, a pass that holds its turn is joined no more (the next sync queues one behind it), accounts never share a
// pass, and a pass that ends by an exception is told as ended without a result rather than left waited for.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "caldav/user_passes.h"
#include "rt/notify.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace brimlet::caldav {
namespace {

using namespace std::chrono_literals;

class UserPassesTest : public ::testing::Test {
 protected:
  UserPassesTest() {
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
  }

  // A pass that counts its runs, takes its turn once `turn` is notified, ends once `gate` is, and answers with its
  // account and run number; with `fail`, it throws instead of ending.
  UserPasses<std::string>::Run pass_of(std::string account, std::shared_ptr<rt::Notify> turn, bool fail = false) {
    return [this, account, turn, fail](std::shared_ptr<PassProgress> progress) -> asio::awaitable<std::string> {
      const int run = ++runs;
      co_await turn->notified();
      progress->began();
      co_await gate->notified();
      if (fail) throw std::runtime_error("the pass broke");
      co_return account + "#" + std::to_string(run);
    };
  }

  std::optional<std::optional<std::string>> result(const std::shared_ptr<SharedPass<std::string>>& pass,
                                                   std::chrono::milliseconds limit = 5s) {
    return rt::block_on(rt::process_executor(), pass->result_within(limit));
  }

  static bool eventually_begun(const std::shared_ptr<SharedPass<std::string>>& pass) {
    for (int i = 0; i < 500 && !pass->progress()->has_begun(); ++i) std::this_thread::sleep_for(10ms);
    return pass->progress()->has_begun();
  }

  UserPasses<std::string> passes;
  std::atomic<int> runs{0};
  std::shared_ptr<rt::Notify> turn_a = std::make_shared<rt::Notify>();
  std::shared_ptr<rt::Notify> turn_b = std::make_shared<rt::Notify>();
  std::shared_ptr<rt::Notify> gate = std::make_shared<rt::Notify>();
};

TEST_F(UserPassesTest, SyncsBeforeThePassTakesItsTurnJoinItAndAfterItQueueOneMore) {
  auto first = passes.join("a", pass_of("a", turn_a), "first");
  auto second = passes.join("a", pass_of("a", turn_a), "second");
  auto other_account = passes.join("b", pass_of("b", turn_b), "other");
  EXPECT_EQ(first, second) << "a sync before the pass took its turn queued one of its own";
  EXPECT_NE(first, other_account);
  EXPECT_EQ(result(first, 50ms), std::nullopt) << "answered before the pass ended";

  turn_a->notify_one();
  ASSERT_TRUE(eventually_begun(first));
  // It holds its turn now: the next sync queues one pass behind it, and a further one joins that.
  auto third = passes.join("a", pass_of("a", turn_a), "third");
  auto fourth = passes.join("a", pass_of("a", turn_a), "fourth");
  EXPECT_NE(third, first);
  EXPECT_EQ(third, fourth);

  gate->notify_one();
  const auto ended = result(first);
  ASSERT_TRUE(ended && *ended);
  EXPECT_TRUE(ended->value().starts_with("a#")) << ended->value();
  EXPECT_EQ(result(second), ended) << "the two syncs that joined heard different passes";
  EXPECT_EQ(result(third, 50ms), std::nullopt) << "the pass behind ended before its turn";

  turn_a->notify_one();
  ASSERT_TRUE(eventually_begun(third));
  gate->notify_one();
  const auto behind = result(third);
  ASSERT_TRUE(behind && *behind);
  EXPECT_NE(behind, ended);
  EXPECT_EQ(result(fourth), behind);

  turn_b->notify_one();
  gate->notify_one();
  const auto b = result(other_account);
  ASSERT_TRUE(b && *b);
  EXPECT_TRUE(b->value().starts_with("b#")) << b->value();
  EXPECT_EQ(runs.load(), 3) << "a joined sync ran a pass of its own";
}

TEST_F(UserPassesTest, APassThatThrowsIsToldAsEndedWithoutAResult) {
  auto broken = passes.join("a", pass_of("a", turn_a, true), "broken");
  turn_a->notify_one();
  ASSERT_TRUE(eventually_begun(broken));
  gate->notify_one();
  const auto ended = result(broken);
  ASSERT_TRUE(ended) << "the joiners were left waiting for a pass that ended";
  EXPECT_EQ(*ended, std::nullopt);
  EXPECT_FALSE(broken->joinable());
  auto next = passes.join("a", pass_of("a", turn_a), "next");
  EXPECT_NE(next, broken) << "a sync joined a pass that had ended";
  turn_a->notify_one();
  gate->notify_one();
  EXPECT_TRUE(result(next));
}

}  // namespace
}  // namespace brimlet::caldav
