// A foreground writer while the idle step merges a large index down: it times the database against the wall
// clock, so it runs with no other test beside it.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "segment_merge_fixture.h"

namespace brimlet::test {
namespace {

namespace search = mail::search;

#if defined(__SANITIZE_ADDRESS__)
// A sanitized, unoptimised build runs the database code several times slower; the bound scales with it.
constexpr std::chrono::milliseconds kWorstWrite{1000};
#else
constexpr std::chrono::milliseconds kWorstWrite{200};
#endif

class SegmentMergeWriter : public SegmentMergeTest {};

TEST_F(SegmentMergeWriter, AForegroundWriterNeverWaitsLongDuringAMerge) {
  index_in_groups(15, 600);
  ASSERT_GT(segments().count, search::kMergeAboveSegments);
  std::chrono::nanoseconds worst{};
  int writes = 0, failures = 0;
  std::atomic<bool> finished{false};
  asio::io_context ctx;
  auto writer = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(ctx);
    while (!finished) {
      auto start = std::chrono::steady_clock::now();
      auto tx = co_await db::pool::begin_immediate(pool);
      if (tx) {
        auto done = db::execute(tx->conn(), "UPDATE messages SET is_read = 1 - is_read WHERE id = 'm000007'");
        if (!done || !tx->commit()) ++failures;
      } else {
        ++failures;
      }
      worst = std::max(worst, std::chrono::steady_clock::now() - start);
      ++writes;
      timer.expires_after(std::chrono::milliseconds(20));
      co_await timer.async_wait(asio::use_awaitable);
    }
  };
  // The merge runs on its own thread, as the runtime's workers would run it beside the writer.
  asio::io_context merge_ctx;
  auto merger = [&]() -> asio::awaitable<void> {
    auto steps = co_await search::merge_index_down(pool);
    EXPECT_TRUE(steps);
    if (steps) EXPECT_GT(*steps, 1);  // several steps, so the writer met the merge between and during them
    finished = true;
  };
  asio::co_spawn(merge_ctx, merger(), asio::detached);
  std::thread worker([&] { merge_ctx.run(); });
  asio::co_spawn(ctx, writer(), asio::detached);
  ctx.run();
  worker.join();
  EXPECT_EQ(segments().count, 1);
  EXPECT_EQ(failures, 0);
  EXPECT_GT(writes, 5);
  EXPECT_LT(worst, kWorstWrite) << "worst write " << worst.count() / 1'000'000 << " ms";
  std::printf("merge: %d writes, worst %lld ms\n", writes, static_cast<long long>(worst.count() / 1'000'000));
}

}  // namespace
}  // namespace brimlet::test
