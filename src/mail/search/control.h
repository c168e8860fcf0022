#pragma once
// How a local search runs beside everything else. Its statements are reads whose cost the request decides, on a
// connection of the one pool the whole program shares: at most kConcurrentSearches run at once, so searches typed
// in quick succession never take every connection; each runs for at most kSearchBudget once admitted; and one
// whose caller left (its connection closed) stops at SQLite's next check.
#include <chrono>
#include <cstddef>
#include <functional>

#include "rt/semaphore.h"

namespace brimlet::mail::search {

inline constexpr std::size_t kConcurrentSearches = 2;
inline constexpr std::chrono::seconds kSearchBudget{15};

struct SearchControl {
  std::function<bool()> caller_gone;  // empty: the caller stays
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();

  // The check handed to SQLite: the caller left, or the budget is spent. Empty when neither can happen.
  std::function<bool()> stop_check() const;
  bool timed_out() const { return std::chrono::steady_clock::now() >= deadline; }
};

// The permits searches take before they run their statements.
rt::Semaphore& search_gate();

}  // namespace brimlet::mail::search
