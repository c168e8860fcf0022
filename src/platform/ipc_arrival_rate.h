#pragma once
// How fast a connection's frame is arriving: the bytes read from it within the recent window. When frames still
// being read need room, the ones that stopped coming go first, never one that is arriving at speed, however large
// it already is (a client sending a complete frame of megabytes at full speed is no holder).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace brimlet::platform::ipc {

class ArrivalRate {
 public:
  // The window is two buckets of this length: what came within the last one to two of them counts.
  static constexpr std::chrono::nanoseconds kBucket = std::chrono::milliseconds(250);
  // Less than this within the window is a frame that stopped (a writer of a byte every 10 ms brings 25 to 50 bytes);
  // one read of a client that writes at speed brings more.
  static constexpr std::size_t kStalledBelow = 16 * 1024;

  // From the connection's own strand, as a read brings `bytes`; `now` on the steady clock.
  void record(std::size_t bytes, std::chrono::steady_clock::time_point now) noexcept {
    const std::int64_t at = now.time_since_epoch().count();
    const std::int64_t start = bucket_start_.load(std::memory_order_relaxed);
    if (at - start >= kBucket.count()) {
      const bool next = at - start < 2 * kBucket.count();
      previous_.store(next ? current_.load(std::memory_order_relaxed) : 0, std::memory_order_relaxed);
      current_.store(0, std::memory_order_relaxed);
      bucket_start_.store(at, std::memory_order_release);
    }
    current_.fetch_add(bytes, std::memory_order_acq_rel);
  }

  // From any thread: the bytes that came within the window before `now`.
  std::size_t recent(std::chrono::steady_clock::time_point now) const noexcept {
    const std::int64_t age = now.time_since_epoch().count() - bucket_start_.load(std::memory_order_acquire);
    if (age < kBucket.count())
      return current_.load(std::memory_order_acquire) + previous_.load(std::memory_order_acquire);
    if (age < 2 * kBucket.count()) return current_.load(std::memory_order_acquire);
    return 0;
  }

  bool stalled(std::chrono::steady_clock::time_point now) const noexcept { return recent(now) < kStalledBelow; }

 private:
  std::atomic<std::int64_t> bucket_start_{0};
  std::atomic<std::size_t> current_{0};
  std::atomic<std::size_t> previous_{0};
};

}  // namespace brimlet::platform::ipc
