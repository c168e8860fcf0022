#pragma once
// The tables of the session pool: per-account parked sessions (oldest first) and the accounts whose returned
// sessions must be closed instead. Only bookkeeping lives here; probing, connecting and logging out happen in
// pool_service.h outside the lock, which is held only while the tables change.
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "rt/clock.h"

namespace brimlet::mail::imap_pool {

inline constexpr std::size_t kMaxPerAccount = 4;
inline constexpr std::chrono::seconds kMaxIdle{60};

template <typename Session>
struct Parked {
  Session session;
  rt::Clock::time_point parked_at;
};

template <typename Session>
class SessionPool {
 public:
  explicit SessionPool(rt::Clock& clock = rt::system_clock()) : clock_(&clock) {}

  rt::Clock& clock() const { return *clock_; }

  // Checkout's look into the tables: the newest parked session if it is fresh; if the newest is expired, every
  // parked session of the account is expired too (none is newer) and all come back for closing.
  struct Take {
    std::optional<Session> candidate;
    std::vector<Session> expired;
  };
  Take take_newest(const std::string& account_id) {
    const auto now = clock_->now();
    Take take;
    std::lock_guard lock(mutex_);
    auto it = parked_.find(account_id);
    if (it == parked_.end() || it->second.empty()) return take;
    auto& list = it->second;
    if (idle_for(list.back(), now) < kMaxIdle) {
      take.candidate.emplace(std::move(list.back().session));
      list.pop_back();
    } else {
      for (auto& entry : list) take.expired.push_back(std::move(entry.session));
      list.clear();
    }
    if (list.empty()) parked_.erase(it);
    return take;
  }

  // Release's table change: parks the session unless the account is closed; over the limit the oldest parked
  // session is pushed out. Whatever must be closed comes back.
  struct Park {
    std::optional<Session> to_close;
    std::size_t parked_now = 0;
  };
  Park park(Session session, const std::string& account_id) {
    const auto now = clock_->now();
    Park result;
    std::lock_guard lock(mutex_);
    if (closed_.contains(account_id)) {
      result.to_close.emplace(std::move(session));
      return result;
    }
    auto& list = parked_[account_id];
    if (list.size() >= kMaxPerAccount) {
      result.to_close.emplace(std::move(list.front().session));
      list.erase(list.begin());
    }
    list.push_back(Parked<Session>{std::move(session), now});
    result.parked_now = list.size();
    return result;
  }

  std::vector<Session> drain_idle(const std::string& account_id) {
    std::lock_guard lock(mutex_);
    return take_all_locked(account_id);
  }

  std::vector<Session> close_account(const std::string& account_id) {
    std::lock_guard lock(mutex_);
    closed_.insert(account_id);
    return take_all_locked(account_id);
  }

  void reopen_account(const std::string& account_id) {
    std::lock_guard lock(mutex_);
    closed_.erase(account_id);
  }

  // One reaper sweep: takes out every session idle for the limit or longer, keeping the others in order.
  std::vector<Session> take_expired() {
    const auto now = clock_->now();
    std::vector<Session> expired;
    std::lock_guard lock(mutex_);
    for (auto it = parked_.begin(); it != parked_.end();) {
      auto& list = it->second;
      std::vector<Parked<Session>> kept;
      for (auto& entry : list) {
        if (idle_for(entry, now) < kMaxIdle) {
          kept.push_back(std::move(entry));
        } else {
          expired.push_back(std::move(entry.session));
        }
      }
      list = std::move(kept);
      it = list.empty() ? parked_.erase(it) : std::next(it);
    }
    return expired;
  }

  std::size_t parked_count(const std::string& account_id) const {
    std::lock_guard lock(mutex_);
    auto it = parked_.find(account_id);
    return it == parked_.end() ? 0 : it->second.size();
  }

  bool is_closed(const std::string& account_id) const {
    std::lock_guard lock(mutex_);
    return closed_.contains(account_id);
  }

 private:
  // A clock that reads earlier than the park instant counts as no idle time.
  static rt::Clock::duration idle_for(const Parked<Session>& entry, rt::Clock::time_point now) {
    return now > entry.parked_at ? now - entry.parked_at : rt::Clock::duration::zero();
  }

  std::vector<Session> take_all_locked(const std::string& account_id) {
    std::vector<Session> sessions;
    auto it = parked_.find(account_id);
    if (it == parked_.end()) return sessions;
    for (auto& entry : it->second) sessions.push_back(std::move(entry.session));
    parked_.erase(it);
    return sessions;
  }

  rt::Clock* clock_;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<Parked<Session>>> parked_;
  std::set<std::string> closed_;
};

}  // namespace brimlet::mail::imap_pool
