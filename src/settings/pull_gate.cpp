/*
 * Decides under a lock whether a pull may start, and folds push requests that arrive during a
 * running push into one further pass.
 */
#include "settings/pull_gate.h"

namespace brimlet::settings::orchestrator {

bool PullThrottleGate::try_begin() {
  std::lock_guard lock(mutex_);
  if (in_flight_) return false;
  if (last_success_) {
    const auto now = clock_.now();
    // A clock that stepped back counts as zero elapsed. With a one-second cool-down, 0.4 s is
    // refused and exactly 1 s admitted.
    const auto elapsed = now > *last_success_ ? now - *last_success_ : rt::Clock::duration::zero();
    if (elapsed < cooldown_) return false;
  }
  in_flight_ = true;
  return true;
}

void PullThrottleGate::finish(bool success) {
  std::lock_guard lock(mutex_);
  in_flight_ = false;
  if (success) last_success_ = clock_.now();
}

bool push_task_arrives(PushFlags& flags) {
  if (flags.in_flight) {
    flags.pending_recheck = true;
    return false;
  }
  flags.in_flight = true;
  flags.pending_recheck = false;
  return true;
}

bool push_pass_ends(PushFlags& flags) {
  if (flags.pending_recheck) {
    flags.pending_recheck = false;
    // in_flight stays set, so no second task starts between passes.
    return true;
  }
  flags.in_flight = false;
  return false;
}

}  // namespace brimlet::settings::orchestrator
