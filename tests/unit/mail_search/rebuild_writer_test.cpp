// A foreground writer during a whole rebuild of the index: it times the database against the wall clock, so it
// runs with no other test beside it.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "foreground_writer.h"
#include "rebuild_fixture.h"

namespace brimlet::test {
namespace {

namespace search = mail::search;

// A suite name no other test executable uses: CI registers each unit suite as one test named after it.
class RebuildBesideWriter : public RebuildTest {};

TEST_F(RebuildBesideWriter, AForegroundWriterNeverWaitsLongDuringARebuild) {
  const int n = std::getenv("BRIMLET_FULL_REBUILD_TEST") ? 100'000 : 10'000;
  messages(n);
  WriterTimes times;
  std::atomic<bool> finished{false};
  asio::io_context ctx;
  auto rebuilder = [&]() -> asio::awaitable<void> {
    auto done = co_await search::rebuild_fts_index_with_batch(pool, std::nullopt, std::nullopt, 500);
    EXPECT_TRUE(done);
    if (done) {
      EXPECT_EQ(done->indexed, n);
    }
    finished = true;
  };
  // The rebuild runs on its own thread, as the runtime's workers would run it beside the writer.
  asio::io_context rebuild_ctx;
  asio::co_spawn(rebuild_ctx, rebuilder(), asio::detached);
  std::thread worker([&] { rebuild_ctx.run(); });
  asio::co_spawn(ctx, time_foreground_writes(pool, finished, std::chrono::milliseconds(100), times), asio::detached);
  ctx.run();
  worker.join();
  EXPECT_EQ(times.failures, 0);
  EXPECT_GT(times.writes, 5);
  EXPECT_LT(times.worst, kWorstForegroundWrite)
      << "worst write " << times.worst.count() / 1'000'000 << " ms (begin " << times.worst_begin.count() / 1'000'000
      << " ms, commit " << times.worst_commit.count() / 1'000'000 << " ms)";
  std::printf("rebuild of %d messages: %d writes, worst %lld ms (begin %lld ms, commit %lld ms)\n", n, times.writes,
              static_cast<long long>(times.worst.count() / 1'000'000),
              static_cast<long long>(times.worst_begin.count() / 1'000'000),
              static_cast<long long>(times.worst_commit.count() / 1'000'000));
}

}  // namespace
}  // namespace brimlet::test
