#pragma once
// The rate-limited retry of the Google Calendar and Tasks calls: a call answered "rate limited" is tried again
// after a backoff that starts at `base` and doubles, until the backoff or the server's delay reaches `limit`; every
// other answer ends it at once. Waits, and every attempt, end early once the account's token is cancelled.
#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "gmail/error.h"
#include "gmail/retry.h"
#include "rt/cancellation.h"

namespace brimlet::rt {
class Clock;
}  // namespace brimlet::rt

namespace brimlet::gmail::retry {

struct RateRetry {
  std::string tag;    // "GCal", "GTasks"
  std::string label;  // "calendarList", "events.insert", ...
  std::optional<rt::CancellationToken> cancel;
  Duration base = std::chrono::milliseconds(500);
  Duration limit = std::chrono::seconds(8);
  rt::Clock* clock = nullptr;  // the waits' clock; none is the process's steady clock
};

// Sleeps `wait`, or until the token fires (then the cancelled error).
asio::awaitable<std::expected<void, GmailError>> rate_retry_sleep(const RateRetry& how, Duration wait);
// The wait before the next attempt, or none when the retry gives up (both logged).
std::optional<Duration> rate_retry_next(const RateRetry& how, const GmailError& error, Duration backoff,
                                        unsigned attempt);

template <typename Call>
auto retry_rate_limited_with(RateRetry how, Call call) -> decltype(call()) {
  Duration backoff = how.base;
  for (unsigned attempt = 1;; ++attempt) {
    auto stopped = cancelled(how.cancel);
    if (!stopped) co_return std::unexpected(std::move(stopped.error()));
    auto result = co_await call();
    if (result || result.error().kind() != GmailError::Kind::rate_limited) co_return result;
    const std::optional<Duration> wait = rate_retry_next(how, result.error(), backoff, attempt);
    if (!wait) co_return result;
    auto slept = co_await rate_retry_sleep(how, *wait);
    if (!slept) co_return std::unexpected(std::move(slept.error()));
    backoff *= 2;
  }
}

}  // namespace brimlet::gmail::retry
