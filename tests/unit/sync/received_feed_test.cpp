// The received senders' hand-over to the suggestion store: one batch per account at a time, later senders queued
// behind it and recorded in the next batch, other accounts in parallel, nothing spawned without a store.
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>

#include <atomic>
#include <map>
#include <mutex>

#include "rt/runtime.h"
#include "support/eventually.h"
#include "sync/imap_provider/received_feed.h"

namespace brimlet::sync::imap_provider {
namespace {

// Feeds senders to a slow recording sink and checks that batches of one account never overlap and
// that no sender is lost. The sink raises a running count for the account, keeps its peak in most,
// waits, then stores the senders and lowers the count. The test and the sink's coroutines share
// this record under its mutex.
struct FeedRecord {
  std::mutex mutex;
  std::map<std::string, int> running, most;
  std::vector<std::string> recorded;
};

TEST(ReceivedFeed, OneBatchPerAccountAtATimeAndNothingLost) {
  // The runtime belongs to the process, so one installed by an earlier test is kept.
  if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
  auto record = std::make_shared<FeedRecord>();
  install_received_sink([record](db::pool::PoolHandle, std::string account, std::vector<ReceivedSender> senders)
                            -> asio::awaitable<std::expected<void, std::string>> {
    {
      std::lock_guard lock(record->mutex);
      const int now = ++record->running[account];
      record->most[account] = std::max(record->most[account], now);
    }
    // Holds the batch open for 50 ms so that later feeds arrive while it runs. The lock above is
    // released first, so it is not held across the wait.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    co_await timer.async_wait(asio::use_awaitable);
    std::lock_guard lock(record->mutex);
    for (const auto& s : senders) record->recorded.push_back(account + ":" + s.email);
    --record->running[account];
    co_return std::expected<void, std::string>{};
  });
  for (int i = 0; i < 5; ++i) {
    feed_received_senders(nullptr, "a", {{"a" + std::to_string(i) + "@x.test", std::nullopt, "2026-01-01T00:00:00+00:00"}});
  }
  feed_received_senders(nullptr, "b", {{"b@x.test", std::nullopt, "2026-01-01T00:00:00+00:00"}});
  // Five senders of account a and one of b.
  ASSERT_TRUE(brimlet::testing_support::poll_until([&] {
    std::lock_guard lock(record->mutex);
    return record->recorded.size() == 6;
  }));
  {
    std::lock_guard lock(record->mutex);
    EXPECT_EQ(record->most["a"], 1);
  }
  install_received_sink({});
  // With an empty sink installed this sender must be dropped, so the total stays at 6.
  feed_received_senders(nullptr, "a", {{"late@x.test", std::nullopt, "t"}});
  std::lock_guard lock(record->mutex);
  EXPECT_EQ(record->recorded.size(), 6u);
}

}  // namespace
}  // namespace brimlet::sync::imap_provider
