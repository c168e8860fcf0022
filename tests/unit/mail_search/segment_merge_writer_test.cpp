// A foreground writer while the idle step merges a large index down: it times the database against the wall
// clock, so it runs with no other test beside it.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "foreground_writer.h"
#include "segment_merge_fixture.h"

namespace brimlet::test {
namespace {

namespace search = mail::search;

class SegmentMergeWriter : public SegmentMergeTest {};

TEST_F(SegmentMergeWriter, AForegroundWriterNeverWaitsLongDuringAMerge) {
  index_in_groups(15, 600);
  ASSERT_GT(segments().count, search::kMergeAboveSegments);
  WriterTimes times;
  std::atomic<bool> finished{false};
  asio::io_context ctx;
  // The merge runs on its own thread, as the runtime's workers would run it beside the writer.
  asio::io_context merge_ctx;
  auto merger = [&]() -> asio::awaitable<void> {
    auto steps = co_await search::merge_index_down(pool);
    EXPECT_TRUE(steps);
    if (steps) {
      EXPECT_GT(*steps, 1);  // several steps, so the writer met the merge between and during them
    }
    finished = true;
  };
  asio::co_spawn(merge_ctx, merger(), asio::detached);
  std::thread worker([&] { merge_ctx.run(); });
  asio::co_spawn(ctx, time_foreground_writes(pool, finished, std::chrono::milliseconds(20), times), asio::detached);
  ctx.run();
  worker.join();
  EXPECT_EQ(segments().count, 1);
  EXPECT_EQ(times.failures, 0);
  EXPECT_GT(times.writes, 5);
  EXPECT_LT(times.worst, kWorstForegroundWrite) << "worst write " << times.worst.count() / 1'000'000 << " ms";
  std::printf("merge: %d writes, worst %lld ms\n", times.writes, static_cast<long long>(times.worst.count() / 1'000'000));
}

}  // namespace
}  // namespace brimlet::test
