/*
 * Keeps one map entry per id under a mutex, and marks each registration with a rising ticket so
 * that a late release can be told from a current one.
 */
#include "account/autodiscover/cancel_registry.h"

namespace brimlet::account::autodiscover {

DiscoveryCancelRegistry::Registered DiscoveryCancelRegistry::register_run(const std::string& id,
                                                                          rt::CancellationToken token) {
  std::optional<rt::CancellationToken> older;
  Registered out;
  {
    std::lock_guard lock(mutex_);
    out.ticket = next_ticket_++;
    // Passes a copy of the token, because the branch below still needs the original.
    auto [it, inserted] = entries_.try_emplace(id, Entry{out.ticket, token});
    if (!inserted) {
      older = std::move(it->second.token);
      it->second = Entry{out.ticket, std::move(token)};
    }
  }
  // Cancels after the lock is gone, so code woken by it can call the registry without deadlock.
  if (older) {
    older->cancel();
    out.replaced_older = true;
  }
  return out;
}

std::optional<rt::CancellationToken> DiscoveryCancelRegistry::take(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  auto token = std::move(it->second.token);
  entries_.erase(it);
  return token;
}

void DiscoveryCancelRegistry::release(const std::string& id, std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  // With tickets 1 and then 2 under one id, releasing 1 changes nothing.
  if (it != entries_.end() && it->second.ticket == ticket) entries_.erase(it);
}

bool DiscoveryCancelRegistry::contains(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return entries_.contains(id);
}

}  // namespace brimlet::account::autodiscover
