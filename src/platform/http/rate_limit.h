#pragma once
// The limiter every backend call passes: at most `permits` calls in progress, and a token bucket for how many
// start per second. Time comes from an injected clock, so the waits are tested on a manual one.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>

#include "rt/clock.h"
#include <mutex>

#include "rt/semaphore.h"

namespace brimlet::platform::http {

// Plain arithmetic of the bucket; not thread-safe (RateLimit guards it).
struct TokenBucket {
  rt::Clock::time_point last_refill;
  double tokens = 40.0;  // fractional values are normal: the refill between two calls is not lost
  double refill_per_sec = 20.0;
  std::uint32_t capacity = 40;

  // Refills up to `now` (a clock that reads earlier than the last refill adds nothing), then takes one token:
  // none when one was taken, otherwise how long until one is there.
  std::optional<rt::Clock::duration> take(rt::Clock::time_point now);
};

using RateLimitPermit = rt::SemaphorePermit;

class RateLimit {
 public:
  RateLimit(rt::Clock& clock, std::size_t permits, double tokens, double refill_per_sec, std::uint32_t capacity);

  // Waits for a permit, then for a token (sleeping on the clock while still holding the permit, so the permits
  // also bound the callers waiting for tokens). The bucket lock covers the arithmetic only, never a wait, so a
  // plain mutex serves; a free permit and a token are taken without suspending.
  asio::awaitable<RateLimitPermit> acquire();

  std::size_t available_permits() const { return semaphore_.available(); }
  double tokens_now();  // tests

 private:
  rt::Clock& clock_;
  rt::Semaphore semaphore_;
  std::mutex bucket_lock_;
  TokenBucket bucket_;
};

}  // namespace brimlet::platform::http
