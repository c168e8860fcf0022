/*
 * Holds the rules a retry loop asks between calls: after_error picks the kind of retry, then
 * rate_step or transient_step answers with a wait or a stop reason. The step functions keep no
 * state, so the caller counts its retries and measures the elapsed time itself.
 */
#include "gmail/retry.h"

#include <random>

namespace brimlet::gmail::retry {

std::string_view stop_reason_text(StopReason reason) {
  switch (reason) {
    case StopReason::attempts: return "attempts";
    case StopReason::window: return "window";
    case StopReason::budget: return "budget";
  }
  return "attempts";
}

AfterError after_error(const GmailError& error) {
  using K = GmailError::Kind;
  if (error.kind() == K::rate_limited) return AfterError::rate_limit;
  if (error.kind() == K::transport && error.stage() == TransportStage::transport) return AfterError::transient;
  if (error.kind() == K::http && error.status() >= 500 && error.status() <= 599) return AfterError::transient;
  return AfterError::give_up;
}

Duration rate_limit_wait(Duration delay, std::optional<Duration> server_delay, double r) {
  if (server_delay) return *server_delay;
  const double seconds = std::chrono::duration<double>(delay).count();
  // With a delay of 500 ms and r at 0.5 the stretch is a quarter, giving 625 ms.
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds + seconds * (r * 0.5)));
}

double random_unit() {
  thread_local std::minstd_rand generator{std::random_device{}()};
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double r = unit(generator);
  // Rounding in the distribution can yield exactly 1.0, which is outside the promised range, so it
  // becomes 0.
  return r < 1.0 ? r : 0.0;
}

Duration rate_limit_wait(Duration delay, std::optional<Duration> server_delay) {
  return rate_limit_wait(delay, server_delay, random_unit());
}

RateStep rate_step(const RetrySettings& settings, unsigned rate_retries, Duration elapsed,
                   std::optional<Duration> server_delay, double r) {
  if (rate_retries >= settings.rate_max_attempts) return {StopReason::attempts, {}};
  // The attempts check above comes first because it bounds the shift. With the defaults, 0 to 3
  // retries give 500 ms, 1, 2 and 4 s.
  const Duration backoff = settings.rate_base_delay * (std::int64_t{1} << rate_retries);
  const Duration wait = rate_limit_wait(backoff, server_delay, r);
  // A server delay may be anything; compared without adding, so a huge one cannot overflow.
  if (wait > settings.rate_window || elapsed > settings.rate_window - wait) return {StopReason::window, wait};
  return {std::nullopt, wait};
}

TransientStep transient_step(const RetrySettings& settings, unsigned transient_retries, Duration elapsed) {
  // The count includes the current failure, so 1 picks the first delay, and zero must stop here as
  // it would index before the list. With the defaults a third failure stops.
  if (transient_retries == 0 || transient_retries > settings.transient_delays.size()) return {StopReason::attempts, {}};
  if (elapsed >= settings.transient_window) return {StopReason::window, {}};
  return {std::nullopt, settings.transient_delays[transient_retries - 1]};
}

bool take_budget(std::atomic<std::uint32_t>& budget) {
  std::uint32_t left = budget.load();
  while (left > 0) {
    // A failed exchange reloads left with the current value, so the loop tests for zero again
    // before the next try.
    if (budget.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}

GmailError cancelled_error() { return GmailError::of(GmailError::Kind::cancelled, "sync.cancelled: account stopped"); }

std::expected<void, GmailError> cancelled(const std::optional<rt::CancellationToken>& token) {
  if (token && token->is_cancelled()) return std::unexpected(cancelled_error());
  return {};
}

}  // namespace brimlet::gmail::retry
