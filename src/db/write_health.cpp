/*
 * Holds one process-wide full flag with its error text and listeners. Both note functions flip the
 * flag by an exchange under the mutex, so only the call that changed it logs and notifies.
 * Listeners are copied under the lock and called after it is released, so they may call back into
 * these functions.
 */
#include "db/write_health.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "logging/log.h"

namespace brimlet::db::write_health {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::db";

struct State {
  std::atomic<bool> full{false};
  std::mutex mutex;  // the text, the listeners and the order of changes
  std::optional<std::string> error;
  std::vector<Listener> listeners;
};

State& state() {
  static State* s = new State();  // outlives every writer at exit
  return *s;
}

void tell(const std::vector<Listener>& listeners, bool full) {
  for (const auto& listener : listeners) listener(full);
}

}  // namespace

bool is_full() noexcept { return state().full.load(std::memory_order_acquire); }

std::optional<std::string> full_error() {
  std::lock_guard lock(state().mutex);
  return state().error;
}

void note_full(std::string error_text) {
  State& s = state();
  std::vector<Listener> listeners;
  {
    std::lock_guard lock(s.mutex);
    // Each refusal replaces the text, even when the store is already full and nobody is told.
    s.error = std::move(error_text);
    if (s.full.exchange(true, std::memory_order_acq_rel)) return;
    listeners = s.listeners;
  }
  logging::error(kTarget, "[DB] 저장 공간 부족 — 쓰기가 거부됨, 공간이 생겨 쓰기가 다시 되면 이어서 진행");
  tell(listeners, true);
}

void note_written() noexcept {
  State& s = state();
  // An ordinary write pays one atomic load and no lock; the exchange below decides again, since
  // another writer may have cleared the flag meanwhile.
  if (!s.full.load(std::memory_order_acquire)) return;
  std::vector<Listener> listeners;
  {
    std::lock_guard lock(s.mutex);
    if (!s.full.exchange(false, std::memory_order_acq_rel)) return;
    s.error.reset();
    listeners = s.listeners;
  }
  logging::info(kTarget, "[DB] 쓰기가 다시 됨 — 저장 공간 부족 해소");
  // An exception leaving a noexcept function would end the process. One thrown by a listener also
  // skips those after it.
  try {
    tell(listeners, false);
  } catch (...) {
  }
}

// A listener added while the store is full hears only the next change; is_full gives the present
// state.
void listen(Listener listener) {
  std::lock_guard lock(state().mutex);
  state().listeners.push_back(std::move(listener));
}

void reset_for_tests() {
  std::lock_guard lock(state().mutex);
  state().full.store(false);
  state().error.reset();
  state().listeners.clear();
}

}  // namespace brimlet::db::write_health
