#pragma once
// Before a sender's mail is moved, the server is asked for that sender's messages that were never downloaded, and
// they are stored, within a time budget. The fill never fails: problems end in "not checked".
#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"
#include "mail/server_search/blocks.h"
#include "platform/app_handle.h"
#include "rt/clock.h"

namespace brimlet::mail::server_search::sender_fill {

struct SenderFillOutcome {
  std::uint64_t saved = 0;
  bool server_checked = false;
  bool operator==(const SenderFillOutcome&) const = default;
};

struct SenderFillDeps {
  db::pool::PoolHandle pool;
  std::optional<platform::AppHandle> app;
  std::shared_ptr<ServerSearchBlocks> blocks;  // none: the server search is not available
  // Starts the background body download of the account unless one runs.
  std::function<asio::awaitable<void>(std::string account_id)> launch_bodies;
  rt::Clock* clock = nullptr;  // the system clock when none
};

inline constexpr std::chrono::seconds kMoveFillBudget{30};

struct BudgetResult {
  std::uint64_t saved = 0;
  bool server_checked = false;
  bool timed_out = false;
};

// Runs the branch against the budget; when time runs out the branch is cancelled and waited for (its transactions
// roll back, its locks and connections are given back) before this returns.
asio::awaitable<BudgetResult> run_within_budget(std::chrono::steady_clock::duration budget,
                                                rt::CancellationToken token,
                                                std::shared_ptr<std::atomic<std::uint64_t>> saved,
                                                asio::awaitable<bool> branch, rt::Clock& clock);

asio::awaitable<bool> fill_via_opensearch(ServerSearchBlocks& blocks, db::pool::PoolHandle pool,
                                          std::string account_id, std::string sender, std::vector<ScopeFolder> scope,
                                          std::shared_ptr<std::atomic<std::uint64_t>> saved,
                                          rt::CancellationToken token);
asio::awaitable<bool> fill_via_imap(ServerSearchBlocks& blocks, db::pool::PoolHandle pool, std::string account_id,
                                    std::string sender, std::vector<ScopeFolder> scope,
                                    std::shared_ptr<std::atomic<std::uint64_t>> saved, rt::CancellationToken token);

asio::awaitable<SenderFillOutcome> fill_sender_messages_within(SenderFillDeps deps, std::string account_id,
                                                               std::string sender,
                                                               std::vector<std::string> source_folder_ids,
                                                               std::chrono::steady_clock::duration budget);

}  // namespace brimlet::mail::server_search::sender_fill
