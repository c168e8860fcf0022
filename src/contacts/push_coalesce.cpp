#include "contacts/push_coalesce.h"

#include <map>
#include <memory>
#include <mutex>

#include "rt/task.h"

namespace brimlet::contacts::push_coalesce {

struct PushCoalescer::State {
  mutable std::mutex mutex;
  std::map<std::string, bool> run_again;  // an entry exactly while the account's task exists
};

PushCoalescer::PushCoalescer() : state_(new State) {}

PushCoalescer& PushCoalescer::instance() {
  static auto* coalescer = new PushCoalescer;  // never destroyed: its tasks may outlive static destruction
  return *coalescer;
}

namespace {

asio::awaitable<void> coalesced_runs(PushCoalescer::State* state, std::string account_id, Job job) {
  while (true) {
    try {
      co_await job();
    } catch (...) {
      // A run that failed still ends the run: the entry must go, or the account never pushes again.
    }
    std::lock_guard lock(state->mutex);
    auto entry = state->run_again.find(account_id);
    if (entry != state->run_again.end() && entry->second) {
      entry->second = false;
      continue;
    }
    state->run_again.erase(account_id);
    co_return;
  }
}

}  // namespace

bool PushCoalescer::request(const std::string& account_id, Job job) {
  {
    std::lock_guard lock(state_->mutex);
    auto [entry, inserted] = state_->run_again.try_emplace(account_id, false);
    if (!inserted) {
      entry->second = true;
      return false;
    }
  }
  rt::spawn_detached(coalesced_runs(state_, account_id, std::move(job)), "contacts push coalescer");
  return true;
}

bool PushCoalescer::running(const std::string& account_id) const {
  std::lock_guard lock(state_->mutex);
  return state_->run_again.contains(account_id);
}

}  // namespace brimlet::contacts::push_coalesce
