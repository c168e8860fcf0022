#pragma once
// The calendar, task and contact round of one account: the Google domains for a Gmail account, CalDAV and CardDAV
// for any other, one after another. A failing domain is logged and recorded and the next one runs; a stopped
// account ends the round between domains. The round never fails as a whole: the caller logs its outcome.
#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/pool.h"
#include "platform/app_handle.h"
#include "rt/cancellation.h"

namespace brimlet::sync::scheduler {

struct PimSyncOutcome {
  std::vector<std::string> succeeded;
  std::vector<std::pair<std::string, std::string>> failed;  // (error text, label)
  std::vector<std::string> cancelled;

  // At most one line, and only when some domain failed.
  void log_summary(std::string_view account_id, std::string_view reason) const;
  // Each domain that would have run is recorded as cancelled.
  void record_remaining_cancelled(std::string_view account_id,
                                  const std::vector<std::pair<std::string, bool>>& remaining);
};

// "{label}: {error}" joined with " · ".
std::string join_failures(const PimSyncOutcome& outcome);

void emit_and_record_pim_err(const std::optional<platform::AppHandle>& app, PimSyncOutcome& outcome,
                             std::string_view label, const std::vector<std::string_view>& scopes,
                             std::string_view account_id, const std::string& error);

asio::awaitable<PimSyncOutcome> run_pim_sync(db::pool::PoolHandle pool, std::string account_id,
                                             std::optional<platform::AppHandle> app, rt::CancellationToken token);

// Runs the round in the background and logs its outcome with `reason`; a task that fails is logged by a watcher.
void spawn_pim_sync(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app, std::string account_id,
                    std::string reason, rt::CancellationToken token);

}  // namespace brimlet::sync::scheduler
