// Ordered row ids: version-7 UUID texts that sort in the order they were drawn, across threads drawing at once and
// through bursts of thousands in one millisecond, and never twice the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "account/ids.h"

namespace brimlet::account {
namespace {

TEST(OrderedIds, AreDistinctVersionSevenUuidsRisingInEachThread) {
  // 20,000 a thread outruns the counter of a millisecond many times over.
  constexpr int kThreads = 4, kEach = 20'000;
  std::vector<std::vector<std::string>> drawn(kThreads);
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&drawn, t] {
        for (int i = 0; i < kEach; ++i) drawn[t].push_back(new_ordered_id());
      });
    }
    for (auto& thread : threads) thread.join();
  }
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> all;
  for (const auto& ids : drawn) {
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
    for (const auto& id : ids) {
      if (!std::regex_match(id, shape)) {
        ADD_FAILURE() << id;
        break;
      }
    }
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(OrderedIds, StartWithTheCurrentTimeAndSortAfterEarlierOnes) {
  const std::string first = new_ordered_id();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // The first 48 bits are the time in milliseconds: within a second of now.
  const long long stamped = std::stoll(first.substr(0, 8) + first.substr(9, 4), nullptr, 16);
  EXPECT_LE(std::llabs(stamped - ms), 1000) << first;
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  EXPECT_LT(first, new_ordered_id());
}

}  // namespace
}  // namespace brimlet::account
