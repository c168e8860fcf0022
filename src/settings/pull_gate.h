#pragma once
// The admission of main-account settings pulls: one at a time, and none within the cool-down after a successful
// one. A failed pull leaves no cool-down. Also the push flags of the single-flight push task.
#include <chrono>
#include <mutex>
#include <optional>

#include "rt/clock.h"

namespace brimlet::settings::orchestrator {

class PullThrottleGate {
 public:
  explicit PullThrottleGate(rt::Clock& clock = rt::system_clock(),
                            std::chrono::nanoseconds cooldown = std::chrono::seconds(1))
      : clock_(clock), cooldown_(cooldown) {}

  // True: the caller owns the pull and must call finish().
  bool try_begin();
  void finish(bool success);

 private:
  rt::Clock& clock_;
  const std::chrono::nanoseconds cooldown_;
  std::mutex mutex_;
  bool in_flight_ = false;
  std::optional<rt::Clock::time_point> last_success_;
};

// in_flight: a push task runs its passes; pending_recheck: a request came meanwhile, one more pass is owed.
struct PushFlags {
  bool in_flight = false;
  bool pending_recheck = false;
};

// A push task arrives: true when it runs the passes; otherwise the running one owes a recheck.
bool push_task_arrives(PushFlags& flags);
// A pass ended: true when another pass is owed (the recheck is consumed); false leaves the flags idle.
bool push_pass_ends(PushFlags& flags);

// The process's push flags under their mutex, held only to test and change them.
class PushState {
 public:
  bool arrive() {
    std::lock_guard lock(mutex_);
    return push_task_arrives(flags_);
  }
  bool pass_ends() {
    std::lock_guard lock(mutex_);
    return push_pass_ends(flags_);
  }
  void reset() {
    std::lock_guard lock(mutex_);
    flags_ = {};
  }
  PushFlags snapshot() {
    std::lock_guard lock(mutex_);
    return flags_;
  }

 private:
  std::mutex mutex_;
  PushFlags flags_;
};

}  // namespace brimlet::settings::orchestrator
