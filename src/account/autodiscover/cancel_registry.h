#pragma once
// Running discoveries by the id the web UI chose, so that a later call can cancel them.
//
// Each registration gets its own ticket. The guard of a finished run removes the entry only while it still holds
// that run's ticket: when a newer run has taken over the id, the older run's end must leave the newer token in
// place, or the newer run could no longer be cancelled.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "rt/cancellation.h"

namespace brimlet::account::autodiscover {

class DiscoveryCancelRegistry {
 public:
  struct Registered {
    std::uint64_t ticket = 0;
    bool replaced_older = false;  // another run was registered under the id and has been cancelled
  };

  // Stores the token under the id; an older token under the same id is cancelled.
  Registered register_run(const std::string& id, rt::CancellationToken token);
  // Takes the entry out whichever run it belongs to; the caller cancels it.
  std::optional<rt::CancellationToken> take(const std::string& id);
  // Takes the entry out only when it is still the given registration. Never cancels.
  void release(const std::string& id, std::uint64_t ticket);
  bool contains(const std::string& id) const;

 private:
  struct Entry {
    std::uint64_t ticket;
    rt::CancellationToken token;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::uint64_t next_ticket_ = 1;
};

// Releases a run's registration when the command ends, whichever way it ends.
class DiscoveryCancelGuard {
 public:
  DiscoveryCancelGuard(std::shared_ptr<DiscoveryCancelRegistry> registry, std::string id, std::uint64_t ticket)
      : registry_(std::move(registry)), id_(std::move(id)), ticket_(ticket) {}
  ~DiscoveryCancelGuard() {
    if (registry_) registry_->release(id_, ticket_);
  }
  DiscoveryCancelGuard(const DiscoveryCancelGuard&) = delete;
  DiscoveryCancelGuard& operator=(const DiscoveryCancelGuard&) = delete;

 private:
  std::shared_ptr<DiscoveryCancelRegistry> registry_;
  std::string id_;
  std::uint64_t ticket_;
};

}  // namespace brimlet::account::autodiscover
