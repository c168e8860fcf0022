#pragma once
// The request loop every method of the backend client runs: the path's cool-down check, a request built afresh
// for every attempt, the answer classified, bounded retries with a jittered exponential backoff, and every failure
// turned into a keyed IpcError. The decisions are plain functions, tested as tables; the loop only moves data.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "error/ipc_error.h"
#include "platform/http/cooldown.h"
#include "platform/http/transport.h"
#include "rt/clock.h"

namespace brimlet::platform::http {

struct RetryPolicy {
  Millis base_delay{200};
  std::vector<std::uint16_t> passthrough_statuses;
  std::uint32_t max_retries = 3;  // attempts are max_retries + 1
  bool idempotent = true;
};

// An HTTP 401 that the caller did not pass through.
struct Unauthorized {};
using LoopOutcome = std::variant<Response, Unauthorized>;
using LoopResult = std::expected<LoopOutcome, error::IpcError>;

enum class StatusAction {
  answer,             // passed through, or 2xx
  unauthorized,       // 401
  rate_limited,       // 429: cool-down, never retried
  retry,              // 5xx with retries left on an idempotent call
  fail_non_idempotent,
  fail_exhausted,
  fail_status,        // anything else: "HTTP {S}"
};
StatusAction classify_status(int status, const RetryPolicy& policy, std::uint32_t attempt);

enum class TransportAction { retry, fail_non_idempotent, fail_exhausted, fail_other };
TransportAction classify_transport(TransportErrorKind kind, const RetryPolicy& policy, std::uint32_t attempt);

// Uniform draw from 0 to `max` inclusive.
using Jitter = std::function<std::uint64_t(std::uint64_t max)>;
Jitter fast_jitter();

// The sleep before a retry with the current delay d: d - d/4 + a draw from 0 to 2*(d/4).
std::uint64_t backoff_sleep_ms(std::uint64_t delay_ms, const Jitter& jitter);

using Sender = std::function<asio::awaitable<std::expected<Response, TransportError>>(Request)>;

// What the loop uses of its client, borrowed for the call: nothing is copied per request.
struct LoopServices {
  const Sender& send;
  RateLimitCooldown& cooldown;
  rt::Clock& clock;
  const Jitter& jitter;
};

// Builds one attempt's request; an error is a body that could not be produced (never retried).
using AttemptBuilder = std::function<std::expected<Request, std::string>()>;

asio::awaitable<LoopResult> execute_with_retry(const LoopServices& services, const std::string& url,
                                               const std::optional<std::string>& account, const RetryPolicy& policy,
                                               AttemptBuilder build);

// Logs a failed answer's body: the first 64 KiB at debug level and the whole size; the rest is counted and
// dropped, so a huge error page never sits in memory.
asio::awaitable<void> log_error_response_body(Response& response, int status, bool retry_planned);

inline constexpr std::size_t kLoggedBodyBytes = 64 * 1024;

}  // namespace brimlet::platform::http
