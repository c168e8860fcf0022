#pragma once
// The values shared by the IDLE manager, its per-account task and the wait cycle.
#include <atomic>
#include <memory>
#include <string_view>

#include "rt/notify.h"

namespace brimlet::mail::idle {

inline constexpr std::string_view kIdleTarget = "brimlet_desktop_lib::mail::idle";

// How an account's task ended (or that the account was stopped), in this order.
enum class IdleExit { Auth, Unsupported, Stopped, Other };
std::string_view exit_name(IdleExit exit);

enum class IdleStartOutcome { Started, AlreadyRunning, SkippedGmail };

struct ReconnectDecision {
  enum class Kind { Signalled, Skip, Restart };
  Kind kind = Kind::Restart;
  IdleExit skipped_for = IdleExit::Other;  // meaningful for Skip only
};

// Shared between the manager and one task: the manager sets the flag first and then wakes the notifier, so a
// task woken by it always finds the flag set. Only the task swaps the flag back to false.
struct ReconnectSignal {
  rt::Notify notify;
  std::atomic<bool> requested{false};

  void request() {
    requested.store(true);
    notify.notify_one();
  }
  bool take_request() { return requested.exchange(false); }
};

enum class SleepOutcome { Elapsed, Cancelled, ReconnectRequested };

}  // namespace brimlet::mail::idle
