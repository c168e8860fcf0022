#pragma once
// The bytes the IPC transport holds for its clients, across all connections: requests read whose answers are not
// yet written out, and answers waiting to be sent (and, counted apart as well, frames still being read). Each
// connection's part is bounded by itself; this is the sum that hundreds of connections reach together, and what the
// transport bounds as a whole.
#include <algorithm>
#include <atomic>
#include <cstddef>

namespace brimlet::platform::ipc {

class HeldBytes {
 public:
  std::size_t total() const noexcept { return total_.load(std::memory_order_acquire); }

  // One connection's part of the total. The connection's own strand adds and gives back; any thread may take the
  // whole part out at once (the connection is being closed for the others' sake), and what the strand gives back
  // after that finds nothing left to give.
  class Share {
   public:
    explicit Share(HeldBytes& all) noexcept : all_(all) {}
    ~Share() { take_all(); }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    // The total grows first and shrinks last, so that it is never below the sum of the parts.
    void add(std::size_t bytes) noexcept {
      all_.total_.fetch_add(bytes, std::memory_order_acq_rel);
      mine_.fetch_add(bytes, std::memory_order_acq_rel);
    }
    void give_back(std::size_t bytes) noexcept {
      std::size_t mine = mine_.load(std::memory_order_acquire);
      std::size_t taken = 0;
      do {
        taken = std::min(mine, bytes);
      } while (!mine_.compare_exchange_weak(mine, mine - taken, std::memory_order_acq_rel));
      all_.total_.fetch_sub(taken, std::memory_order_acq_rel);
    }
    void take_all() noexcept {
      all_.total_.fetch_sub(mine_.exchange(0, std::memory_order_acq_rel), std::memory_order_acq_rel);
    }
    // Grows or shrinks this part to `bytes` (from the connection's own strand).
    void set(std::size_t bytes) noexcept {
      const std::size_t held = mine();
      if (bytes > held)
        add(bytes - held);
      else
        give_back(held - bytes);
    }
    std::size_t mine() const noexcept { return mine_.load(std::memory_order_acquire); }

   private:
    HeldBytes& all_;
    std::atomic<std::size_t> mine_{0};
  };

 private:
  std::atomic<std::size_t> total_{0};
};

}  // namespace brimlet::platform::ipc
