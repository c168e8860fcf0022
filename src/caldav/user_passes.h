#pragma once
// The passes users' syncs of one kind (calendars, contacts) run, per account. A user's sync that finds a pass of
// the account still waiting for its turn (behind a pass under way: the scheduled one, the start-up's, a user's)
// joins it instead of queueing one more: however often the user presses, at most one pass waits behind the one
// under way, and it reads the server after every press it stands for. A caller waits for the pass only up to its
// answer's bound and keeps nothing of it afterwards; the pass keeps only its progress and its result, never a
// caller's connection.
#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "caldav/user_sync.h"
#include "rt/notify.h"
#include "rt/task.h"
#include "rt/timeout.h"

namespace brimlet::caldav {

// One pass that several users' syncs wait on.
template <typename Result>
class SharedPass {
 public:
  const std::shared_ptr<PassProgress>& progress() const noexcept { return progress_; }

  // None while the pass goes on after `limit`; once it ended, its result (none when it ended without one: an
  // exception escaped it).
  asio::awaitable<std::optional<std::optional<Result>>> result_within(std::chrono::milliseconds limit) {
    const auto ticket = ended_.ticket();
    if (auto now = ended()) co_return now;
    auto waited = co_await rt::with_timeout(ended_.notified(ticket), limit);
    (void)waited;
    co_return ended();
  }

  // Whether another user's sync may still join: the pass has neither taken its turn nor ended.
  bool joinable() const {
    std::lock_guard lock(mutex_);
    return !over_ && !progress_->has_begun();
  }

  void finish(std::optional<Result> result) {
    {
      std::lock_guard lock(mutex_);
      result_ = std::move(result);
      over_ = true;
    }
    ended_.notify_all();
  }

 private:
  std::optional<std::optional<Result>> ended() const {
    std::lock_guard lock(mutex_);
    if (!over_) return std::nullopt;
    return std::optional<std::optional<Result>>(result_);
  }

  const std::shared_ptr<PassProgress> progress_ = std::make_shared<PassProgress>();
  mutable std::mutex mutex_;
  std::optional<Result> result_;
  bool over_ = false;
  rt::Notify ended_;
};

template <typename Result>
class UserPasses {
 public:
  using Pass = SharedPass<Result>;
  using Run = std::function<asio::awaitable<Result>(std::shared_ptr<PassProgress>)>;

  // The pass a user's sync of `account` joins: the one still waiting for its turn, else a new one that `run` runs
  // in the background (told its progress, which it marks begun once it holds the account's turn).
  std::shared_ptr<Pass> join(const std::string& account, Run run, std::string what) {
    std::lock_guard lock(mutex_);
    auto& slot = waiting_[account];
    if (auto pass = slot.lock(); pass && pass->joinable()) return pass;
    auto pass = std::make_shared<Pass>();
    slot = pass;
    rt::spawn_detached(run_to_the_end(pass, std::move(run)), std::move(what));
    return pass;
  }

 private:
  static asio::awaitable<void> run_to_the_end(std::shared_ptr<Pass> pass, Run run) {
    std::optional<Result> result;
    try {
      auto done = co_await run(pass->progress());
      result.emplace(std::move(done));
    } catch (...) {
      // Those waiting hear that it ended; what escaped is logged by the spawn.
      pass->finish(std::nullopt);
      throw;
    }
    pass->finish(std::move(result));
  }

  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<Pass>> waiting_;
};

}  // namespace brimlet::caldav
