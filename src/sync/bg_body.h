#pragma once
// At most one background body download per account. The scheduled round only nudges it (a running task is left
// alone), the manual sync commands restart it, and stopping an account or switching its mail off cancels it.
// Each task has a token of its own and a generation, so that a cancelled task which ends late never removes the
// entry of the task that replaced it.
#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "account/sync_profile.h"
#include "db/pool.h"
#include "platform/app_handle.h"
#include "rt/cancellation.h"
#include "rt/mutex.h"
#include "rt/task.h"

namespace brimlet::sync::bg_body {

struct BgBodyHandle {
  rt::CancellationToken token;
  rt::TaskHandle<void> task;
  std::uint64_t generation = 0;
};

// The task table; its mutex serialises launch, cancel and the end of every task, for all accounts together.
struct BgBodyTable {
  rt::Mutex mutex;
  std::unordered_map<std::string, BgBodyHandle> entries;  // under `mutex`
};

// The download loop (the IMAP synchronisation's): returns when its work is done or its token is cancelled.
using BodyLoop = std::function<asio::awaitable<void>(std::optional<platform::AppHandle>, db::pool::PoolHandle,
                                                     std::string account_id, rt::CancellationToken, bool kick)>;
using ProfileReader = std::function<asio::awaitable<std::optional<account::manager::AccountSyncProfile>>(
    db::pool::PoolHandle, std::string account_id)>;

// The loop while the IMAP mailbox synchronisation is not wired in: logs that it is missing and ends.
BodyLoop unavailable_body_loop();

class BgBodyManager {
 public:
  // Tasks run on `executor` when given, else on the process runtime.
  explicit BgBodyManager(BodyLoop loop = unavailable_body_loop(), ProfileReader profile = {},
                         std::optional<asio::any_io_executor> executor = std::nullopt);

  // Starts the account's task; with `kick`, only makes sure one runs.
  asio::awaitable<void> launch(std::optional<platform::AppHandle> app, db::pool::PoolHandle pool,
                               std::string account_id, bool kick);
  // Cancels and forgets the account's task without waiting for it.
  asio::awaitable<void> cancel(std::string account_id);
  asio::awaitable<void> cancel_all();

  // Diagnostics and tests.
  asio::awaitable<std::optional<std::uint64_t>> generation_of(std::string account_id);

 private:
  std::shared_ptr<BgBodyTable> table_ = std::make_shared<BgBodyTable>();
  BodyLoop loop_;
  ProfileReader profile_;
  std::optional<asio::any_io_executor> executor_;
  std::shared_ptr<std::atomic<std::uint64_t>> generation_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace brimlet::sync::bg_body
