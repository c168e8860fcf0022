/*
 * Turns a search's limits into one callable check and holds the program's single search gate,
 * created on first use.
 */
#include "mail/search/control.h"

namespace brimlet::mail::search {

std::function<bool()> SearchControl::stop_check() const {
  if (!caller_gone && deadline == std::chrono::steady_clock::time_point::max()) return {};
  // Captures copies, so the check may outlive the SearchControl it came from.
  return [gone = caller_gone, deadline = deadline] {
    return (gone && gone()) || std::chrono::steady_clock::now() >= deadline;
  };
}

rt::Semaphore& search_gate() {
  static rt::Semaphore gate(kConcurrentSearches);
  return gate;
}

}  // namespace brimlet::mail::search
