#pragma once
// Polls a condition until it holds or the limit passes: for tests that wait on another thread or process.
#include <chrono>
#include <thread>

namespace brimlet::testing_support {

template <typename Condition>
bool poll_until(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(poll);
  }
  return condition();
}

}  // namespace brimlet::testing_support
