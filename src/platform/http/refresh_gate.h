#pragma once
// Single flight per key: however many callers of one key ask for a renewal at once, one of them (the leader)
// starts the work and the others (followers) wait for its result. The work runs in a task of its own, so a leader
// whose caller stops waiting still delivers to its followers and clears its entry. Different keys run in
// parallel. Generic over the value: the backend client's gate yields the new token, others yield nothing more
// than success.
//
// No lock is held across a wait: the gate's mutex covers one lookup with subscription, one insertion, or one
// removal with its send, so a follower that subscribed always receives the value.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "error/ipc_error.h"
#include "logging/log.h"
#include "rt/broadcast.h"
#include "rt/task.h"

namespace brimlet::platform::http {

inline constexpr std::string_view kHttpLogTarget = "brimlet_desktop_lib::platform::http";

template <typename T>
class RefreshGate {
 public:
  using Result = std::expected<T, error::IpcError>;
  // Called by the leader only; the awaitable it returns must own what it needs (it runs in another task and may
  // outlive the caller).
  using Start = std::function<asio::awaitable<Result>()>;

  RefreshGate(std::string label, asio::any_io_executor executor)
      : label_(std::move(label)), executor_(std::move(executor)), shared_(std::make_shared<Shared>()) {}

  asio::awaitable<Result> refresh_once(std::string key, Start start) {
    std::optional<rt::BroadcastReceiver<Result>> follower;
    std::shared_ptr<Guard> guard;
    {
      std::lock_guard lock(shared_->mutex);
      auto it = shared_->map.find(key);
      if (it != shared_->map.end()) {
        follower.emplace(it->second.subscribe());
      } else {
        auto channel = rt::broadcast<Result>(1);
        shared_->map.emplace(key, std::move(channel.first));
        guard = std::make_shared<Guard>(key, shared_, label_);
      }
    }
    if (follower) {
      auto got = co_await follower->receive();
      if (got) co_return std::move(*got);
      logging::warn(kHttpLogTarget, "[{}] refresh leader dropped unexpectedly: account_id={}", label_, key);
      co_return dropped();
    }
    // The callable travels with the task: the awaitable it gives may refer to it, and the task outlives us.
    auto task = rt::spawn(executor_, deliver(guard, std::move(start)));
    guard.reset();
    auto joined = co_await task.join();
    if (!joined) co_return dropped();
    co_return std::move(*joined);
  }

  // Keys with a renewal in flight.
  std::size_t in_flight() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->map.size();
  }

  // Callers waiting for the renewal of `key` (diagnostics and tests).
  std::size_t followers(const std::string& key) const {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->map.find(key);
    return it == shared_->map.end() ? 0 : it->second.receiver_count();
  }

  static Result dropped() {
    return std::unexpected(
        error::IpcError::network_with_detail("error.platform.network.read_timeout", "refresh leader dropped"));
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::map<std::string, rt::BroadcastSender<Result>, std::less<>> map;
  };

  // Owned by the leader's task: clears the entry (closing the channel, so followers are told) when the task ends
  // without delivering.
  struct Guard {
    Guard(std::string k, std::shared_ptr<Shared> s, std::string l)
        : key(std::move(k)), shared(std::move(s)), label(std::move(l)) {}
    ~Guard() {
      if (!armed) return;
      {
        std::lock_guard lock(shared->mutex);
        shared->map.erase(key);
      }
      logging::warn(kHttpLogTarget,
                    "[{}] refresh 리더 future 가 완료 전 drop 됨(취소 또는 패닉) — 게이트 엔트리 제거(account_id={})",
                    label, key);
    }
    void deliver(const Result& result) {
      std::lock_guard lock(shared->mutex);
      auto it = shared->map.find(key);
      if (it != shared->map.end()) {
        it->second.send(result);
        shared->map.erase(it);
      }
      armed = false;
    }
    std::string key;
    std::shared_ptr<Shared> shared;
    std::string label;
    bool armed = true;
  };

  static asio::awaitable<Result> deliver(std::shared_ptr<Guard> guard, Start start) {
    asio::awaitable<Result> work = start();
    Result result = co_await std::move(work);
    guard->deliver(result);
    co_return result;
  }

  std::string label_;
  asio::any_io_executor executor_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace brimlet::platform::http
