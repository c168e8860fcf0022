#pragma once
// The decisions of the GET retry loop as plain functions of counters and elapsed time, so that every rule can be
// checked without a server or a clock: which errors are retried, how long a rate-limited call waits, when the
// transient retries and the call's time windows run out.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "gmail/error.h"
#include "rt/cancellation.h"

namespace brimlet::gmail::retry {

using Duration = std::chrono::nanoseconds;

struct RetrySettings {
  Duration rate_base_delay = std::chrono::milliseconds(500);
  unsigned rate_max_attempts = 4;
  Duration rate_window = std::chrono::seconds(30);
  std::vector<Duration> transient_delays{std::chrono::milliseconds(500), std::chrono::seconds(1)};
  Duration transient_window = std::chrono::seconds(10);
};

enum class StopReason { attempts, window, budget };
std::string_view stop_reason_text(StopReason reason);

enum class AfterError { rate_limit, transient, give_up };
// Rate limits wait and retry; a failure once connected and 5xx answers are transient; everything else (a refused
// connection, 401, 404, other 4xx, parse, service disabled, cancelled) ends the call.
AfterError after_error(const GmailError& error);

// The server's delay exactly when it gave one; else `delay` stretched by up to a half: delay × (1 + r/2), r in
// [0, 1). The second form draws r from a per-thread generator.
Duration rate_limit_wait(Duration delay, std::optional<Duration> server_delay, double r);
Duration rate_limit_wait(Duration delay, std::optional<Duration> server_delay);
// Uniform in [0, 1), from a fast per-thread generator.
double random_unit();

// A rate-limited answer after `rate_retries` retries and `elapsed` since the call started: wait and retry, or stop.
struct RateStep {
  std::optional<StopReason> stop;
  Duration wait{};
};
RateStep rate_step(const RetrySettings& settings, unsigned rate_retries, Duration elapsed,
                   std::optional<Duration> server_delay, double r);

// A transient failure, `transient_retries` counting this one: the delay before retrying, or stop.
struct TransientStep {
  std::optional<StopReason> stop;
  Duration delay{};
};
TransientStep transient_step(const RetrySettings& settings, unsigned transient_retries, Duration elapsed);

// Takes one token of a shared budget; false when it is empty (never goes below zero).
bool take_budget(std::atomic<std::uint32_t>& budget);

GmailError cancelled_error();
// The cancelled error when the token is present and cancelled.
std::expected<void, GmailError> cancelled(const std::optional<rt::CancellationToken>& token);

}  // namespace brimlet::gmail::retry
