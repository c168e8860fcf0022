/*
 * Runs one logical request as a series of attempts and ends it with a response, an Unauthorized
 * marker or an error. The two classifiers pick an action from the attempt's result, the policy and
 * the attempt number, without side effects; execute_with_retry carries the action out, and just
 * its retry actions reach the sleep at the foot of the loop. The attempt count and the delay
 * belong to one call, while the cool-down table and the jitter source are borrowed and can be
 * shared with other calls.
 */
#include "platform/http/retry.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <utility>

#include "logging/log.h"
#include "logging/redact.h"
#include "platform/http/refresh_gate.h"
#include "platform/http/transport_error.h"

namespace brimlet::platform::http {
namespace {

using error::IpcError;

constexpr const char* kRateLimited = "error.platform.network.rate_limit_exceeded";
constexpr const char* kServerInternal = "error.platform.server.internal";

std::string account_label(const std::optional<std::string>& account) {
  return account ? fmt::format("Some(\"{}\")", *account) : std::string("None");
}

bool is_passthrough(int status, const RetryPolicy& policy) {
  return std::find(policy.passthrough_statuses.begin(), policy.passthrough_statuses.end(), status) !=
         policy.passthrough_statuses.end();
}

}  // namespace

// The order of the checks is the rule: a passed-through status wins over all the others, so a
// caller that lists 429 or 503 gets the response itself, with no cool-down and no retry. `attempt`
// counts from 0; with max_retries at 3, a 503 on an idempotent call gives retry for attempts 0, 1
// and 2 and fail_exhausted for 3.
StatusAction classify_status(int status, const RetryPolicy& policy, std::uint32_t attempt) {
  if (is_passthrough(status, policy)) return StatusAction::answer;
  if (status == 401) return StatusAction::unauthorized;
  if (status == 429) return StatusAction::rate_limited;
  if (status >= 500 && status <= 599) {
    if (!policy.idempotent) return StatusAction::fail_non_idempotent;
    return attempt < policy.max_retries ? StatusAction::retry : StatusAction::fail_exhausted;
  }
  if (status >= 200 && status <= 299) return StatusAction::answer;
  return StatusAction::fail_status;
}

// `other` is settled before idempotency is looked at, so such a failure ends the call whatever the
// policy says. After a timeout the server may already have acted, so a non-idempotent call is not
// repeated.
TransportAction classify_transport(TransportErrorKind kind, const RetryPolicy& policy, std::uint32_t attempt) {
  if (kind == TransportErrorKind::other) return TransportAction::fail_other;
  if (!policy.idempotent) return TransportAction::fail_non_idempotent;
  return attempt < policy.max_retries ? TransportAction::retry : TransportAction::fail_exhausted;
}

Jitter fast_jitter() {
  // std::function copies its target, and a mutex cannot be copied, so engine and lock sit behind
  // shared pointers: copies of the returned Jitter draw from one sequence under one lock.
  auto engine = std::make_shared<std::minstd_rand>(std::random_device{}());
  auto lock = std::make_shared<std::mutex>();
  return [engine, lock](std::uint64_t max) {
    std::uniform_int_distribution<std::uint64_t> draw(0, max);
    std::lock_guard guard(*lock);
    return draw(*engine);
  };
}

// A delay of 200 has a quarter of 50, so the result is 150 plus a draw from 0 to 100, that is 150
// to 250, centred on the delay. Below 4 the quarter is 0 and the delay comes back unchanged.
std::uint64_t backoff_sleep_ms(std::uint64_t delay_ms, const Jitter& jitter) {
  const std::uint64_t quarter = delay_ms / 4;
  return delay_ms - quarter + jitter(2 * quarter);
}

asio::awaitable<void> log_error_response_body(Response& response, int status, bool retry_planned) {
  // Reads to the end of the body even when debug logging is off, since the last log line needs the
  // full size. A failed read is logged and goes no further: the caller still reports the HTTP
  // status it already has.
  auto sample = co_await response.read_sample(kLoggedBodyBytes);
  if (!sample) {
    logging::warn(kHttpLogTarget, "[platform/http] HTTP {} body 읽기 실패: {}", status, sample.error().text);
    co_return;
  }
  if (logging::enabled(logging::Level::debug, kHttpLogTarget)) {
    if (sample->total > sample->kept.size()) {
      logging::debug(kHttpLogTarget, "[platform/http] HTTP {} body={} …({}B more dropped)", status, sample->kept,
                     sample->total - sample->kept.size());
    } else {
      logging::debug(kHttpLogTarget, "[platform/http] HTTP {} body={}", status, sample->kept);
    }
  }
  if (retry_planned) {
    logging::debug(kHttpLogTarget, "[platform/http] HTTP {} (body {}B — 재시도 예정)", status, sample->total);
  } else {
    logging::warn(kHttpLogTarget, "[platform/http] HTTP {} (body {}B — 상세는 debug 로그)", status, sample->total);
  }
}

// The reference parameters are not copied into the coroutine, so url, account, policy and what
// services refers to must outlive the awaited result; `build` is taken by value and called once
// per attempt.
asio::awaitable<LoopResult> execute_with_retry(const LoopServices& services, const std::string& url,
                                               const std::optional<std::string>& account, const RetryPolicy& policy,
                                               AttemptBuilder build) {
  std::uint32_t attempt = 0;
  std::uint64_t delay_ms = static_cast<std::uint64_t>(policy.base_delay.count());
  const std::string key = cooldown_path_key(url);
  auto shown = [&url] { return logging::redact::redact_url(url); };
  for (;;) {
    // Checked on each pass, not just the first: a 429 that another call got on the same key while
    // this one slept stops it before its next attempt.
    if (auto left = services.cooldown.remaining(key)) {
      const auto seconds = std::chrono::floor<std::chrono::seconds>(*left).count();
      logging::warn(kHttpLogTarget, "[platform/http] rate-limit cooldown 중 — 요청 생략: {} ({}s 남음)", key, seconds);
      co_return std::unexpected(
          IpcError::network_with_detail(kRateLimited, fmt::format("rate-limit cooldown {}s 남음", seconds)));
    }
    auto request = build();
    if (!request) co_return std::unexpected(IpcError::network_with_detail(kHttpStatusKey, request.error()));

    // The block below closes before the sleep, so the attempt's Response is destroyed first and
    // does not hold its transfer through the back-off.
    std::uint64_t sleep_ms = 0;
    {
      auto sent = co_await services.send(std::move(*request));
      if (!sent) {
        const TransportError& failure = sent.error();
        const std::string& logged = failure.library_text.empty() ? failure.text : failure.library_text;
        const auto action = classify_transport(failure.kind, policy, attempt);
        if (action == TransportAction::fail_other) {
          logging::warn(kHttpLogTarget, "[platform/http] 전송 실패 url={} account={}: {}", shown(),
                        account_label(account), logged);
          co_return std::unexpected(IpcError::network_with_detail(kHttpStatusKey, failure.text));
        }
        const std::string error_key = transport_error_key(failure);
        const char* kind = failure.kind == TransportErrorKind::timeout ? "timeout" : "connect";
        if (action == TransportAction::fail_non_idempotent) {
          logging::warn(kHttpLogTarget, "[platform/http] {} 재시도 차단(non-idempotent) attempts={} url={} account={}: {}",
                        kind, attempt + 1, shown(), account_label(account), logged);
          co_return std::unexpected(IpcError::network_with_detail(error_key, failure.text));
        }
        if (action == TransportAction::fail_exhausted) {
          logging::warn(kHttpLogTarget, "[platform/http] {} 최대 재시도 초과 attempts={}/{} url={} account={}: {}", kind,
                        attempt + 1, policy.max_retries + 1, shown(), account_label(account), logged);
          co_return std::unexpected(IpcError::network_with_detail(error_key, failure.text));
        }
        sleep_ms = backoff_sleep_ms(delay_ms, services.jitter);
        logging::debug(kHttpLogTarget, "[platform/http] retry #{}: {} → {}ms 대기", attempt + 1, logged, sleep_ms);
      } else {
        Response response = std::move(*sent);
        const int status = response.status();
        const auto action = classify_status(status, policy, attempt);
        switch (action) {
          case StatusAction::answer:
            co_return LoopOutcome(std::in_place_type<Response>, std::move(response));
          case StatusAction::unauthorized:
            // A 401 is a value, not an error, and its body is dropped unread.
            co_return LoopOutcome(std::in_place_type<Unauthorized>);
          case StatusAction::rate_limited: {
            const std::uint64_t seconds = parse_retry_after(response.headers());
            // Set before the body is read, so that calls starting during that read already see the
            // cool-down.
            services.cooldown.set(key, seconds);
            co_await log_error_response_body(response, status, false);
            logging::warn(kHttpLogTarget, "[platform/http] HTTP 429 → {} cooldown {}s", key, seconds);
            co_return std::unexpected(
                IpcError::network_with_detail(kRateLimited, fmt::format("HTTP 429 retry_after={}s", seconds)));
          }
          case StatusAction::fail_non_idempotent:
            co_await log_error_response_body(response, status, false);
            logging::warn(kHttpLogTarget,
                          "[platform/http] 5xx 재시도 차단(non-idempotent) status={} attempts={} url={} account={}",
                          status, attempt + 1, shown(), account_label(account));
            co_return std::unexpected(IpcError::network_with_detail(
                kServerInternal, fmt::format("HTTP {} (non-idempotent, retry 차단)", status)));
          case StatusAction::fail_exhausted:
            co_await log_error_response_body(response, status, false);
            logging::warn(kHttpLogTarget, "[platform/http] 5xx 최대 재시도 초과 status={} attempts={}/{} url={} account={}",
                          status, attempt + 1, policy.max_retries + 1, shown(), account_label(account));
            co_return std::unexpected(IpcError::network_with_detail(
                kServerInternal, fmt::format("HTTP {} (최대 재시도 {}회 초과)", status, policy.max_retries)));
          case StatusAction::fail_status:
            co_await log_error_response_body(response, status, false);
            co_return std::unexpected(IpcError::network_with_detail(kHttpStatusKey, fmt::format("HTTP {}", status)));
          case StatusAction::retry:
            co_await log_error_response_body(response, status, true);
            sleep_ms = backoff_sleep_ms(delay_ms, services.jitter);
            logging::debug(kHttpLogTarget, "[platform/http] retry #{}: HTTP {} → {}ms 대기", attempt + 1, status, sleep_ms);
            break;
        }
      }
    }
    // With the default policy the delays are 200, 400 and 800 ms, so the sleeps lie in 150 to 250,
    // 300 to 500 and 600 to 1000 ms. The doubling works on the plain delay, not on the jittered
    // sleep, so the randomness does not build up.
    co_await services.clock.sleep_for(std::chrono::milliseconds(sleep_ms));
    delay_ms *= 2;
    ++attempt;
  }
}

}  // namespace brimlet::platform::http
