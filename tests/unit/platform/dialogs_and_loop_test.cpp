#include <gtest/gtest.h>

#include <thread>

#include "platform/dialogs.h"
#include "platform/main_loop.h"

namespace brimlet::platform {
namespace {

TEST(DialogPolicy, AnswersPredictablyWithoutAUser) {
  const DialogRequest retry{"DB", "open failed", {"Retry", "Start Fresh", "Quit"}};
  const DialogRequest ok_cancel{"t", "m", {"OK", "Cancel"}};
  const DialogRequest plain{"t", "m", {"Yes", "No"}};
  struct Case {
    const char* policy;
    const DialogRequest& request;
    std::size_t expected;
  } cases[] = {
      {"cancel", retry, 2},       {"cancel", ok_cancel, 1},    {"cancel", plain, 1},  // last when no cancel/quit
      {"first", retry, 0},        {"last", ok_cancel, 1},      {"start fresh", retry, 1},
      {"Retry", retry, 0},        {"no such button", retry, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(DialogPolicy(c.policy).choose(c.request), c.expected) << c.policy;
  EXPECT_EQ(DialogPolicy("first").choose(DialogRequest{"t", "m", {}}), 0u);
}

// A dialog whose dismissing button carries no Cancel label (an alert's "Close" before its default "Relaunch") is
// dismissed by it, not by its last button; answers separated by "|" take the dialogs in turn, the last one holding.
TEST(DialogPolicy, TakesTurnsAndDismissesWithTheDialogsOwnCancelButton) {
  DialogRequest alert{"t", "m", {"Close", "Relaunch"}};
  alert.cancel_button = 0;
  EXPECT_EQ(DialogPolicy("cancel").choose(alert), 0u);
  EXPECT_EQ(DialogPolicy("no such button").choose(alert), 0u);
  EXPECT_EQ(DialogPolicy("relaunch").choose(alert), 1u);
  const DialogPolicy turns("Relaunch|last|close");
  const std::size_t expected[] = {1, 1, 0, 0, 0};
  for (std::size_t turn = 0; turn < std::size(expected); ++turn)
    EXPECT_EQ(turns.choose(alert, turn), expected[turn]) << "turn " << turn;
  const DialogRequest plain{"t", "m", {"Yes", "No"}};
  EXPECT_EQ(DialogPolicy("|first").choose(plain, 0), 1u) << "an empty answer is the user who cancels";
  EXPECT_EQ(DialogPolicy("|first").choose(plain, 1), 0u);
}

TEST(MainLoop, RunsPostedWorkInOrderOnTheRunningThreadUntilQuit) {
  MainLoop loop;
  std::vector<int> order;
  std::thread::id ran_on;
  for (int i = 0; i < 3; ++i) loop.post([&, i] { order.push_back(i); });
  std::thread poster([&] {
    loop.post([&] {
      ran_on = std::this_thread::get_id();
      loop.quit(7);
      loop.quit(9);  // the first exit code wins
    });
    loop.post([&] { order.push_back(99); });  // may be queued or dropped; never runs after quit
  });
  poster.join();
  EXPECT_EQ(loop.run(), 7);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  loop.post([&] { order.push_back(100); });  // after quit: dropped
  EXPECT_EQ(order.size(), 3u);
}

}  // namespace
}  // namespace brimlet::platform
