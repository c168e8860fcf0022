#pragma once
// The IDLE loop's decisions without any I/O: what the loop does before entering IDLE, after a wait ends (given how
// it ended and how DONE went), after each fetch pass, which flag range a fetch asks for, which new messages get
// their bodies at once, and the failure window that throttles reconnections. The loop (loop.cpp) feeds these
// with what the session, the clock, the token and the reconnect signal said, and carries out the answer.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/clock.h"

namespace brimlet::mail::idle {

using namespace std::chrono_literals;

inline constexpr std::chrono::seconds kIdleWaitLimit = 720s;
inline constexpr std::chrono::seconds kFreshSessionAge = 30s;
inline constexpr std::chrono::seconds kDoneLimitInterrupted = 5s;
inline constexpr std::chrono::seconds kDoneLimit = 30s;
inline constexpr std::chrono::seconds kFailureSleep = 30s;
inline constexpr std::chrono::seconds kAuthFailureSleep = 120s;
inline constexpr std::chrono::seconds kBackoffPause = 300s;
inline constexpr std::chrono::seconds kFailureWindowAge = 60s;
inline constexpr std::size_t kBackoffThreshold = 10;
inline constexpr std::chrono::seconds kFullFlagSweepEvery = 600s;
inline constexpr std::int64_t kFlagWindow = 500;
inline constexpr std::size_t kBodyPrefetchLimit = 20;

// Connection attempts of the last minute; ten of them call for the long pause.
class FailureWindow {
 public:
  void prune(rt::Clock::time_point now);
  // Prunes, then tells whether the pause is due.
  bool backoff_due(rt::Clock::time_point now);
  void record(rt::Clock::time_point now) { entries_.push_back(now); }
  void clear() { entries_.clear(); }
  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<rt::Clock::time_point> entries_;
};

// Before entering IDLE (the flag was swapped and a stored wake-up discarded by the caller).
enum class BeforeIdle {
  EndLoop,    // cancelled: LOGOUT, end
  Reconnect,  // a request on a session 30 s or older: NOOP, drop, reconnect without counting
  EnterIdle,  // no request, or one on a young session (dropped)
};
BeforeIdle decide_before_idle(bool cancelled, bool requested, rt::Clock::duration age);

enum class WaitOutcome { NewData, TimedOut, Interrupted, Error };
enum class DoneResult { Completed, Failed, TimedOut };

inline std::chrono::seconds done_limit(WaitOutcome outcome) {
  return outcome == WaitOutcome::Interrupted ? kDoneLimitInterrupted : kDoneLimit;
}

// After a wait and its DONE. `requested` is the swapped reconnect flag, read only when the wait was interrupted.
enum class AfterWait {
  EndLoopDropped,            // DONE lost after an interrupted wait, cancelled: the session is gone, end
  ReconnectUncountedDropped, // DONE lost after an interrupted wait: reconnect at once, not counted
  FailureSleepDropped,       // DONE lost after new data or the timer, or the wait failed: sleep 30 s, counted
  ReconnectCountedLogout,    // 720 s without news: LOGOUT, reconnect at once, counted
  EndLoopLogout,             // interrupted by cancellation: LOGOUT, end
  KeepSession,               // a request on a session younger than 30 s: back to IDLE on the same session
  ReconnectRequested,        // a request on an older session: NOOP, drop, reconnect not counted
  ReconnectStreamEnded,      // the response stream ended: NOOP, drop, reconnect not counted
  Fetch,                     // new data: the incremental fetch passes
};
struct WaitEnd {
  WaitOutcome outcome = WaitOutcome::NewData;
  DoneResult done = DoneResult::Completed;
  bool cancelled = false;
  bool requested = false;
  rt::Clock::duration age{};
};
AfterWait decide_after_wait(const WaitEnd& end);

// After one incremental fetch pass.
struct PassEnd {
  std::optional<std::string> error;  // the fetch's error text, when it failed
  bool unusable = false;             // the fetch left the session unfit
  bool saw_mailbox_change = false;   // EXISTS or EXPUNGE queued meanwhile (looked at only after a clean pass)
  int pass = 0;
};
enum class AfterPass {
  AnotherPass,        // pass 0 saw EXISTS/EXPUNGE meanwhile: one more pass
  Publish,            // publish and go back to IDLE
  PublishReconnect,   // publish, then failure sleep and reconnect (counted)
};
enum class PassNote { None, Cancelled, Poisoned, Failed, Unusable };
std::pair<AfterPass, PassNote> decide_after_pass(const PassEnd& end);

// The flag range of a fetch without CONDSTORE: the whole INBOX when it is small or the last full sweep is old (or
// none happened yet), else the last 500 UIDs.
struct FlagRange {
  std::string range;
  bool full = false;
  std::string_view label() const;  // "전체" or "최근 윈도우"
};
FlagRange choose_flag_range(std::int64_t max_uid, std::optional<rt::Clock::time_point> last_full_sweep,
                            rt::Clock::time_point now);

// The newest saved messages whose bodies are fetched at once, highest UID first; the rest are carried over.
struct SavedRow {
  std::string message_id;
  std::int64_t uid = 0;
};
struct BodyTargets {
  std::vector<SavedRow> targets;
  std::size_t carried_over = 0;
};
BodyTargets choose_body_targets(std::vector<SavedRow> saved, std::size_t saved_count);

// "Some(n)" or "None", the way the logs show an optional UIDVALIDITY.
std::string show_optional(std::optional<std::int64_t> value);

}  // namespace brimlet::mail::idle
