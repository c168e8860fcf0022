// The priority sweep's per-folder batch size: halving on failure down to 1, doubling back to 500 on success.
#include <gtest/gtest.h>

#include "sync/imap_provider/priority_limits.h"

namespace brimlet::sync::imap_provider::priority_sweep {
namespace {

TEST(PriorityLimits, HalveToOneAndDoubleBack) {
  EXPECT_EQ(priority_batch_limit("pl-a"), 500);
  std::vector<std::int64_t> seen;
  for (int i = 0; i < 10; ++i) seen.push_back(note_fetch_failed("pl-a"));
  EXPECT_EQ(seen, (std::vector<std::int64_t>{250, 125, 62, 31, 15, 7, 3, 1, 1, 1}));
  EXPECT_EQ(priority_batch_limit("pl-b"), 500) << "folders are independent";
  note_fetch_succeeded("pl-b");
  EXPECT_EQ(priority_batch_limit("pl-b"), 500);
  EXPECT_EQ(note_fetch_failed("pl-c"), 250);
  note_fetch_succeeded("pl-c");
  EXPECT_EQ(priority_batch_limit("pl-c"), 500);
  note_fetch_succeeded("pl-c");
  EXPECT_EQ(priority_batch_limit("pl-c"), 500) << "an entry that grew back stays at 500";
}

}  // namespace
}  // namespace brimlet::sync::imap_provider::priority_sweep
