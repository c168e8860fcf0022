// A foreground writer during a whole rebuild of the index: it times the database against the wall clock, so it
// runs with no other test beside it.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "rebuild_fixture.h"

namespace brimlet::test {
namespace {

namespace search = mail::search;

class Rebuild : public RebuildTest {};

#if defined(__SANITIZE_ADDRESS__)
// A sanitized, unoptimised build runs the database code several times slower; the bound scales with it.
constexpr std::chrono::milliseconds kWorstWrite{1000};
#else
constexpr std::chrono::milliseconds kWorstWrite{200};
#endif

TEST_F(Rebuild, AForegroundWriterNeverWaitsLongDuringARebuild) {
  const int n = std::getenv("BRIMLET_FULL_REBUILD_TEST") ? 100'000 : 10'000;
  messages(n);
  std::chrono::nanoseconds worst{}, worst_begin{}, worst_commit{};
  int writes = 0, failures = 0;
  bool finished = false;
  asio::io_context ctx;
  auto writer = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(ctx);
    while (!finished) {
      auto start = std::chrono::steady_clock::now();
      auto tx = co_await db::pool::begin_immediate(pool);
      worst_begin = std::max(worst_begin, std::chrono::steady_clock::now() - start);
      if (tx) {
        auto done = db::execute(tx->conn(), "UPDATE messages SET is_read = 1 - is_read WHERE id = 'm000007'");
        auto before_commit = std::chrono::steady_clock::now();
        if (!done || !tx->commit()) ++failures;
        worst_commit = std::max(worst_commit, std::chrono::steady_clock::now() - before_commit);
      } else {
        ++failures;
      }
      worst = std::max(worst, std::chrono::steady_clock::now() - start);
      ++writes;
      timer.expires_after(std::chrono::milliseconds(100));
      co_await timer.async_wait(asio::use_awaitable);
    }
  };
  auto rebuilder = [&]() -> asio::awaitable<void> {
    auto done = co_await search::rebuild_fts_index_with_batch(pool, std::nullopt, std::nullopt, 500);
    EXPECT_TRUE(done);
    if (done) EXPECT_EQ(done->indexed, n);
    finished = true;
  };
  // The rebuild runs on its own thread, as the runtime's workers would run it beside the writer.
  asio::io_context rebuild_ctx;
  asio::co_spawn(rebuild_ctx, rebuilder(), asio::detached);
  std::thread worker([&] { rebuild_ctx.run(); });
  asio::co_spawn(ctx, writer(), asio::detached);
  ctx.run();
  worker.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GT(writes, 5);
  EXPECT_LT(worst, kWorstWrite) << "worst write " << worst.count() / 1'000'000 << " ms (begin " << worst_begin.count() / 1'000'000
                                         << " ms, commit " << worst_commit.count() / 1'000'000 << " ms)";
  std::printf("rebuild of %d messages: %d writes, worst %lld ms (begin %lld ms, commit %lld ms)\n", n, writes,
              static_cast<long long>(worst.count() / 1'000'000), static_cast<long long>(worst_begin.count() / 1'000'000),
              static_cast<long long>(worst_commit.count() / 1'000'000));
}

}  // namespace
}  // namespace brimlet::test
