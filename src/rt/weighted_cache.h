#pragma once
// A concurrent in-memory cache bounded by weight, with an expiry chosen per entry when it is stored (reading or
// replacing never extends it), invalidation of everything, and one load per key: callers asking for a key while
// its loader runs wait for that load instead of starting their own. When the loading task goes away (cancelled, or
// its loader threw), a waiter takes over and loads itself. Least recently used entries leave first when the
// weight passes the capacity; an entry heavier than the whole capacity is handed out but not kept.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "rt/clock.h"
#include "rt/notify.h"

namespace brimlet::rt {

template <typename V>
class WeightedCache {
 public:
  using Weigher = std::function<std::uint32_t(const std::string& key, const V& value)>;
  using Expiry = std::function<Clock::duration(const std::string& key, const V& value)>;

  WeightedCache(std::uint64_t capacity, Weigher weigher, Expiry expiry, Clock& clock = system_clock())
      : capacity_(capacity), weigher_(std::move(weigher)), expiry_(std::move(expiry)), clock_(clock) {}
  WeightedCache(const WeightedCache&) = delete;
  WeightedCache& operator=(const WeightedCache&) = delete;

  std::optional<V> get(const std::string& key) {
    std::lock_guard lock(mutex_);
    return lookup_locked(key);
  }

  void insert(std::string key, V value) {
    std::lock_guard lock(mutex_);
    insert_locked(std::move(key), std::move(value));
  }

  void invalidate_all() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    order_.clear();
    weight_ = 0;
  }

  std::uint64_t weight() const {
    std::lock_guard lock(mutex_);
    return weight_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

  // The live entry, else the result of `loader()` (an awaitable of V), stored first. One loader per key at a time.
  template <typename Loader>
  asio::awaitable<V> get_or_load(std::string key, Loader loader) {
    for (;;) {
      std::shared_ptr<Flight> flight;
      bool leader = false;
      {
        std::lock_guard lock(mutex_);
        if (auto hit = lookup_locked(key)) co_return std::move(*hit);
        auto it = flights_.find(key);
        if (it == flights_.end()) {
          flight = std::make_shared<Flight>();
          flights_.emplace(key, flight);
          leader = true;
        } else {
          flight = it->second;
        }
      }
      if (leader) {
        // Runs when the frame goes without a result: cancelled, or the loader threw.
        FlightGuard guard{this, key, flight};
        V value = co_await loader();
        {
          std::lock_guard lock(mutex_);
          insert_locked(key, value);
          flight->value = value;
          flight->finished = true;
          erase_flight_locked(key, flight);
        }
        guard.flight.reset();
        flight->done.notify_all();
        co_return value;
      }
      for (;;) {
        const auto ticket = flight->done.ticket();
        {
          std::lock_guard lock(mutex_);
          if (flight->finished) co_return *flight->value;
          if (flight->abandoned) break;
        }
        co_await flight->done.notified(ticket);
      }
    }
  }

 private:
  struct Flight {
    Notify done;
    bool finished = false;   // under the cache's mutex
    bool abandoned = false;  // under the cache's mutex
    std::optional<V> value;
  };
  struct FlightGuard {
    WeightedCache* cache;
    std::string key;
    std::shared_ptr<Flight> flight;
    ~FlightGuard() {
      if (!flight) return;
      {
        std::lock_guard lock(cache->mutex_);
        flight->abandoned = true;
        cache->erase_flight_locked(key, flight);
      }
      flight->done.notify_all();
    }
  };
  struct Slot {
    V value;
    Clock::time_point expires;
    std::uint32_t weight = 0;
    typename std::list<std::string>::iterator position;
  };

  void erase_flight_locked(const std::string& key, const std::shared_ptr<Flight>& flight) {
    auto it = flights_.find(key);
    if (it != flights_.end() && it->second == flight) flights_.erase(it);
  }

  std::optional<V> lookup_locked(const std::string& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    if (clock_.now() >= it->second.expires) {
      remove_locked(it);
      return std::nullopt;
    }
    order_.splice(order_.begin(), order_, it->second.position);
    return it->second.value;
  }

  void remove_locked(typename std::unordered_map<std::string, Slot>::iterator it) {
    weight_ -= it->second.weight;
    order_.erase(it->second.position);
    entries_.erase(it);
  }

  void insert_locked(std::string key, V value) {
    if (auto old = entries_.find(key); old != entries_.end()) remove_locked(old);
    const std::uint32_t weight = weigher_(key, value);
    if (weight > capacity_) return;
    const auto expires = clock_.now() + expiry_(key, value);
    // Expired entries go first, then the least recently used, until the new one fits.
    if (weight_ + weight > capacity_) {
      const auto now = clock_.now();
      for (auto it = entries_.begin(); it != entries_.end();) {
        auto next = std::next(it);
        if (now >= it->second.expires) remove_locked(it);
        it = next;
      }
    }
    while (weight_ + weight > capacity_ && !order_.empty()) remove_locked(entries_.find(order_.back()));
    order_.push_front(key);
    Slot slot{std::move(value), expires, weight, order_.begin()};
    weight_ += weight;
    entries_.emplace(std::move(key), std::move(slot));
  }

  const std::uint64_t capacity_;
  const Weigher weigher_;
  const Expiry expiry_;
  Clock& clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Slot> entries_;
  std::list<std::string> order_;  // most recently used first
  std::uint64_t weight_ = 0;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;
};

}  // namespace brimlet::rt
