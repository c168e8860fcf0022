/*
 * Limits calls by a semaphore for those in progress and a token bucket for the rate of starts.
 * acquire() gets the permit first, then asks the bucket until it gives a token, sleeping for the
 * time the bucket names.
 */
#include "platform/http/rate_limit.h"

#include <algorithm>
#include <chrono>

namespace brimlet::platform::http {

std::optional<rt::Clock::duration> TokenBucket::take(rt::Clock::time_point now) {
  const double elapsed = now > last_refill ? std::chrono::duration<double>(now - last_refill).count() : 0.0;
  // The cap bounds the burst after an idle spell: at 20 per second and capacity 40, ten seconds
  // add 200 but leave 40.
  tokens = std::min(tokens + elapsed * refill_per_sec, static_cast<double>(capacity));
  // An earlier reading leaves the mark where it was, so that the time is counted once the clock catches up.
  if (now > last_refill) last_refill = now;
  if (tokens >= 1.0) {
    tokens -= 1.0;
    return std::nullopt;
  }
  // With 0.5 tokens and 20 per second the wait is 0.5 / 20 = 0.025 s. The rate is a divisor here
  // and must be above zero.
  const double seconds = (1.0 - tokens) / refill_per_sec;
  return std::chrono::ceil<rt::Clock::duration>(std::chrono::duration<double>(seconds));
}

RateLimit::RateLimit(rt::Clock& clock, std::size_t permits, double tokens, double refill_per_sec,
                     std::uint32_t capacity)
    : clock_(clock), semaphore_(permits), bucket_{clock.now(), tokens, refill_per_sec, capacity} {}

asio::awaitable<RateLimitPermit> RateLimit::acquire() {
  RateLimitPermit permit = semaphore_.try_acquire();
  if (!permit) {
    auto acquired = co_await semaphore_.acquire();
    permit = std::move(acquired);
  }
  // The wait reserves nothing: another caller may take the token during the sleep, so the bucket
  // is asked again.
  for (;;) {
    std::optional<rt::Clock::duration> wait;
    {
      std::lock_guard guard(bucket_lock_);
      wait = bucket_.take(clock_.now());
    }
    if (!wait) co_return permit;
    co_await clock_.sleep_for(*wait);
  }
}

double RateLimit::tokens_now() {
  // The count is as of the last take(); no refill is added for the time since.
  std::lock_guard guard(bucket_lock_);
  return bucket_.tokens;
}

}  // namespace brimlet::platform::http
