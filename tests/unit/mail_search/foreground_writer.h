#pragma once
// A foreground writer beside a background pass over the search index: one small update at a fixed interval, each
// timed from asking for the write lock to its commit, until the pass says it has finished.
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "db/pool.h"
#include "db/sqlite.h"

namespace brimlet::test {

#if defined(BRIMLET_SANITIZED_PROGRAM)
// A sanitized, unoptimised build runs the database code several times slower; the bound scales with it.
inline constexpr std::chrono::milliseconds kWorstForegroundWrite{1000};
#else
inline constexpr std::chrono::milliseconds kWorstForegroundWrite{200};
#endif

struct WriterTimes {
  std::chrono::nanoseconds worst{}, worst_begin{}, worst_commit{};
  int writes = 0, failures = 0;
};

inline asio::awaitable<void> time_foreground_writes(db::pool::PoolHandle pool, const std::atomic<bool>& finished,
                                                    std::chrono::milliseconds every, WriterTimes& out) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!finished) {
    auto start = std::chrono::steady_clock::now();
    auto tx = co_await db::pool::begin_immediate(pool);
    out.worst_begin = std::max(out.worst_begin, std::chrono::steady_clock::now() - start);
    if (tx) {
      auto done = db::execute(tx->conn(), "UPDATE messages SET is_read = 1 - is_read WHERE id = 'm000007'");
      auto before_commit = std::chrono::steady_clock::now();
      if (!done || !tx->commit()) ++out.failures;
      out.worst_commit = std::max(out.worst_commit, std::chrono::steady_clock::now() - before_commit);
    } else {
      ++out.failures;
    }
    out.worst = std::max(out.worst, std::chrono::steady_clock::now() - start);
    ++out.writes;
    timer.expires_after(every);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace brimlet::test
