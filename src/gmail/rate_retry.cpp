/*
 * Decides and carries out the waits for retry_rate_limited_with, which calls rate_retry_next after
 * a rate-limited answer, sleeps through rate_retry_sleep and then doubles the backoff itself.
 */
#include "gmail/rate_retry.h"

#include "logging/log.h"
#include "rt/clock.h"
#include "rt/select.h"

namespace brimlet::gmail::retry {

namespace {
constexpr const char* kRateRetryTarget = "brimlet::gmail::rate_retry";

long long millis_of(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }
}  // namespace

std::optional<Duration> rate_retry_next(const RateRetry& how, const GmailError& error, Duration backoff,
                                        unsigned attempt) {
  std::optional<Duration> server;
  if (const auto given = error.retry_after()) server = *given;
  // Tested on the plain backoff, before any stretching. With the defaults and no server delay, the
  // waits start from 500 ms, 1, 2 and 4 s; the fifth rate-limited answer meets 8 s and ends the
  // retry.
  if (backoff >= how.limit || (server && *server >= how.limit)) {
    logging::warn(kRateRetryTarget, "[HTTP retry] [{}] {}: rate-limit retry given up after {} attempts", how.tag,
                  how.label, attempt);
    return std::nullopt;
  }
  const Duration wait = rate_limit_wait(backoff, server);
  if (attempt == 1) {
    logging::warn(kRateRetryTarget, "[HTTP retry] [{}] {}: rate limited, attempt {} waits {} ms", how.tag, how.label,
                  attempt, millis_of(wait));
  } else {
    logging::debug(kRateRetryTarget, "[HTTP retry] [{}] {}: rate limited, attempt {} waits {} ms", how.tag, how.label,
                   attempt, millis_of(wait));
  }
  return wait;
}

asio::awaitable<std::expected<void, GmailError>> rate_retry_sleep(const RateRetry& how, Duration wait) {
  const auto d = std::chrono::duration_cast<rt::Clock::duration>(wait);
  rt::Clock& clock = how.clock ? *how.clock : rt::system_clock();
  if (!how.cancel) {
    co_await clock.sleep_for(d);
    co_return std::expected<void, GmailError>{};
  }
  auto slept = clock.sleep_for(d);
  auto fired = how.cancel->cancelled();
  // Which one finished first isn't looked at: the token is asked afterwards, so a cancel landing
  // as the sleep ends still counts as cancelled.
  co_await rt::select(std::move(slept), std::move(fired));
  co_return cancelled(how.cancel);
}

}  // namespace brimlet::gmail::retry
