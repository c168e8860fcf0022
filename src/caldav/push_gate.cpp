#include "caldav/push_gate.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>

#include "caldav/push_machine.h"
#include "config/environment.h"
#include "config/rfc3339.h"
#include "platform/app_handle.h"

namespace brimlet::caldav::push_gate {
namespace {

// How long a push marked under way is left to its sender before a scan takes the mark for one its sender never
// ended. BRIMLET_PUSH_IN_FLIGHT_SECONDS moves it (tests of a restart after a kill set 0, the sender being gone).
std::int64_t in_flight_seconds() {
  static const std::int64_t window = config::integer_from_environment("BRIMLET_PUSH_IN_FLIGHT_SECONDS", 0).value_or(60);
  return window;
}

// The wait after a push's first failed attempt; each further attempt doubles it, up to sixty times it.
// BRIMLET_PUSH_RETRY_WAIT_SECONDS moves it (tests of a re-push set 0, the failure having just been stamped).
std::int64_t first_retry_wait_seconds() {
  static const std::int64_t wait = config::integer_from_environment("BRIMLET_PUSH_RETRY_WAIT_SECONDS", 0).value_or(60);
  return wait;
}

// When this process started, taken as the program loads: an in-flight mark written before it names a sender that
// a kill or a crash ended, so it holds nothing back.
const std::chrono::system_clock::time_point process_started = std::chrono::system_clock::now();
std::atomic<std::int64_t> start_override{0};  // seconds since the epoch; 0: none

}  // namespace

StartInstant process_start() {
  if (const auto given = start_override.load(); given != 0) return std::chrono::sys_seconds{std::chrono::seconds{given}};
  // As finely as marks are written: a kill and a restart within one second leave a mark of the killed sender.
  return std::chrono::floor<StartInstant::duration>(process_started);
}

std::string refused_as_gone_terms(std::string_view t) {
  return fmt::format("({0}.dirty = 1 AND {0}.deleted = 0 AND {0}.push_status = '{1}' AND "
                     "{0}.push_refused_status IN (404, 410))",
                     t, kRefusedForGood);
}

namespace testing {
void set_process_start(std::optional<std::chrono::sys_seconds> started) {
  start_override.store(started ? started->time_since_epoch().count() : 0);
}
}  // namespace testing

std::string_view name(PushScanMode mode) { return mode == PushScanMode::Manual ? "Manual" : "Scheduled"; }

std::string_view name(RetryVerdict verdict) {
  switch (verdict) {
    case RetryVerdict::Go: return "Go";
    case RetryVerdict::InFlight: return "InFlight";
    case RetryVerdict::Backoff: return "Backoff";
  }
  return "Go";
}

RetryVerdict push_retry_gate(std::optional<std::chrono::sys_seconds> now, const std::optional<std::string>& push_status,
                             std::int64_t push_attempts, const std::optional<std::string>& last_push_at) {
  return push_retry_gate(now, push_status, push_attempts, last_push_at, process_start());
}

RetryVerdict push_retry_gate(std::optional<std::chrono::sys_seconds> now, const std::optional<std::string>& push_status,
                             std::int64_t push_attempts, const std::optional<std::string>& last_push_at,
                             StartInstant started) {
  if (!now || !last_push_at) return RetryVerdict::Go;
  const auto last = config::rfc3339::parse(*last_push_at);
  if (!last) return RetryVerdict::Go;
  const std::int64_t elapsed = std::chrono::duration_cast<std::chrono::seconds>(*now - *last).count();
  const bool pending = push_status && *push_status == "pending";
  const bool before_start = *last < started;
  if (pending && push_machine::in_flight_mark_holds(elapsed, before_start, in_flight_seconds()))
    return RetryVerdict::InFlight;
  // A push a kill cut off got no answer to back off from.
  if (pending && before_start) return RetryVerdict::Go;
  std::int64_t waits = 0;
  if (push_attempts > 0) {
    const std::int64_t exponent = std::min<std::int64_t>(push_attempts - 1, 10);
    waits = std::min<std::int64_t>(std::int64_t{1} << exponent, 60);
  }
  return elapsed < waits * first_retry_wait_seconds() ? RetryVerdict::Backoff : RetryVerdict::Go;
}

void emit_sync_quarantined(const platform::AppHandle& app, const std::string& account_id, const std::string& domain,
                           std::uint64_t count) {
  nlohmann::ordered_json payload;
  payload["account_id"] = account_id;
  payload["domain"] = domain;
  payload["count"] = count;
  (void)app.emit_all("db:sync_quarantined", payload);
}

}  // namespace brimlet::caldav::push_gate
