// The graced-failure rule: runs of failures within the gap, escalation only after three that span ten minutes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "auth/rework/graced_failures.h"

namespace brimlet::auth::rework {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

struct Case {
  const char* name;
  std::vector<std::chrono::seconds> failures_at;  // offsets from a fixed start
  std::int64_t gap_seconds;
  std::vector<bool> permanent;                    // the answer to each failure
};

TEST(GracedFailures, EscalatesOnlyAfterThreeFailuresSpanningTenMinutes) {
  const std::vector<Case> cases = {
      {"third failure 600 s after the first", {0s, 300s, 600s}, 3600, {false, false, true}},
      {"third failure too soon, fourth late enough", {0s, 1s, 2s, 600s}, 3600, {false, false, false, true}},
      {"two failures are never permanent", {0s, 3000s}, 3600, {false, false}},
      {"a gap restarts the run", {0s, 300s, 4000s, 4300s, 4600s}, 3600, {false, false, false, false, true}},
      {"a failure exactly one gap later restarts", {0s, 100s, 700s, 4300s}, 600, {false, false, false, false}},
      {"stays permanent while the run goes on", {0s, 300s, 600s, 900s}, 3600, {false, false, true, true}},
  };
  const auto start = Clock::time_point(1'800'000'000s);
  int account = 0;
  for (const auto& c : cases) {
    const std::string id = "graced-" + std::to_string(account++);
    for (std::size_t i = 0; i < c.failures_at.size(); ++i) {
      EXPECT_EQ(note_graced_failure_with_gap(id, "key", start + c.failures_at[i], c.gap_seconds).permanent, c.permanent[i])
          << c.name << ", failure " << i;
    }
  }
}

TEST(GracedFailures, ClearingForgetsOnlyThatAccountAndKey) {
  const auto start = Clock::time_point(1'800'000'000s);
  for (const char* key : {"a", "b"}) {
    note_graced_failure_with_gap("clear-1", key, start, 3600);
    note_graced_failure_with_gap("clear-1", key, start + 300s, 3600);
  }
  note_graced_failure_with_gap("clear-2", "a", start, 3600);
  note_graced_failure_with_gap("clear-2", "a", start + 300s, 3600);

  EXPECT_EQ(note_graced_failure_with_gap("clear-3", "a", start, 600).count, 1u);
  EXPECT_EQ(note_graced_failure_with_gap("clear-3", "a", start + 599s, 600).count, 2u);
  EXPECT_EQ(note_graced_failure_with_gap("clear-3", "a", start + 1199s, 600).count, 1u);  // a pause of 600 s

  clear_graced_failures("clear-1", "a");
  EXPECT_FALSE(note_graced_failure_with_gap("clear-1", "a", start + 700s, 3600).permanent);  // a new run at 1
  EXPECT_TRUE(note_graced_failure_with_gap("clear-1", "b", start + 700s, 3600).permanent);
  EXPECT_TRUE(note_graced_failure_with_gap("clear-2", "a", start + 700s, 3600).permanent);
}

}  // namespace
}  // namespace brimlet::auth::rework
