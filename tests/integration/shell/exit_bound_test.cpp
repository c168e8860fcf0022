// The end of the program when some of its work never stops: SIGTERM still ends the process within its bound,
// and a second start made meanwhile waits for the first to be gone before it runs (and opens the database).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "app_exit/exit_deadline.h"
#include "support/app_sandbox.h"

namespace brimlet {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Process;
using testing::Sandbox;

TEST(ExitBound, StuckWorkIsAbandonedAndASecondStartWaitsForTheFirstToBeGone) {
  Sandbox sandbox({.prefix = "brimlet-exit-bound",
                   .env = {{"BRIMLET_TEST_UNSTOPPABLE_WORK", "1"}},
                   .patience = 30s});
  auto first = testing::start(sandbox, "first");
  // An answer means the set-up (and with it the stuck work) has run.
  ASSERT_EQ(testing::call(sandbox, "greet", {{"name", "Ann"}}).code, 0);
  ASSERT_TRUE(testing::eventually([&] {
    return testing::read_file(sandbox.log_file()).find("[test] 멈추지 않는 작업") != std::string::npos;
  }));

  const auto signalled = Clock::now();
  ASSERT_EQ(::kill(first->pid(), SIGTERM), 0);
  ASSERT_TRUE(testing::eventually([&] { return !std::filesystem::exists(sandbox.socket()); }, 10s))
      << "the first instance never closed its socket";

  Process second(sandbox, {}, "second");
  std::optional<int> first_code;
  bool second_ran_beside_first = false;
  while (Clock::now() - signalled < app_exit::kExitBound + 5s) {
    // The socket is looked at before the first's state: one seen while the first still lives after the look is a
    // second instance serving beside it. In the other order, a second start that became the instance in the moment
    // between the two looks, once the first had ended, was blamed.
    const bool socket_seen = std::filesystem::exists(sandbox.socket());
    first_code = first->wait(0ms);
    if (first_code) break;
    if (socket_seen) second_ran_beside_first = true;
    std::this_thread::sleep_for(5ms);
  }
  const auto took = Clock::now() - signalled;
  ASSERT_TRUE(first_code.has_value()) << "the first instance still lives "
                                      << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s after SIGTERM";
  EXPECT_EQ(*first_code, 0);
  EXPECT_LT(took, app_exit::kExitBound + 1s);
  EXPECT_FALSE(second_ran_beside_first) << "a second instance served while the first still lived";
  EXPECT_NE(testing::read_file(sandbox.log_file()).find("멈추지 않는 작업을 버리고 프로세스 종료"), std::string::npos);

  // Once the first is gone, the second start becomes the instance.
  EXPECT_TRUE(testing::eventually([&] { return std::filesystem::exists(sandbox.socket()); }, 15s)) << second.err();
  EXPECT_EQ(testing::call(sandbox, "greet", {{"name", "Ann"}}).code, 0);
}

}  // namespace
}  // namespace brimlet
