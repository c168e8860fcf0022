#pragma once
// Foreground body fetches of an account (the message the user opens) go before background body work: every
// foreground fetch holds a guard that raises the account's pending count, and background work waits before each
// step until the count is back at zero, for at most 120 s, so that the user's message never queues behind a batch.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "rt/cancellation.h"
#include "rt/clock.h"
#include "rt/notify.h"
#include "sync/sync_error.h"

namespace brimlet::sync::body_priority {

using provider::SyncError;

// How long background work yields before it gives up its current pass.
inline constexpr std::chrono::seconds kMaxWait{120};

struct AccountDemand {
  std::mutex mutex;
  std::uint64_t pending = 0;  // under `mutex`
  // Fired (wake all, nothing stored) when the count falls to 0.
  rt::Notify wake;

  std::uint64_t pending_now() {
    std::lock_guard lock(mutex);
    return pending;
  }
};

// The account's shared entry, made on first request and kept for the whole process.
std::shared_ptr<AccountDemand> account_demand(std::string_view account_id);

// One foreground fetch in progress. Move-only; destruction (or release()) gives the share back.
class ForegroundGuard {
 public:
  ForegroundGuard() = default;
  explicit ForegroundGuard(std::shared_ptr<AccountDemand> demand) : demand_(std::move(demand)) {}
  ForegroundGuard(ForegroundGuard&& other) noexcept = default;
  ForegroundGuard& operator=(ForegroundGuard&& other) noexcept {
    if (this != &other) {
      release();
      demand_ = std::move(other.demand_);
    }
    return *this;
  }
  ForegroundGuard(const ForegroundGuard&) = delete;
  ForegroundGuard& operator=(const ForegroundGuard&) = delete;
  ~ForegroundGuard() { release(); }

  void release() noexcept;

 private:
  std::shared_ptr<AccountDemand> demand_;
};

ForegroundGuard foreground(std::string_view account_id);

// Success once the account has no foreground fetch in progress; Cancelled "account stopped" when the token fires;
// the timeout error 120 s after the call. `source` names the caller in the log.
asio::awaitable<std::expected<void, SyncError>> wait_for_background(std::string account_id, std::string source,
                                                                    std::optional<rt::CancellationToken> token,
                                                                    rt::Clock& clock = rt::system_clock());

// Logs the give-up warning and returns Cancelled "body priority wait timeout".
SyncError wait_timeout(std::string_view account_id, std::string_view source, std::int64_t seconds);

}  // namespace brimlet::sync::body_priority
