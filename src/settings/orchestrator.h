#pragma once
// The main account's settings synchronisation, one object for the process: throttled pulls that never overwrite a
// dirty row, and a single-flight push that waits for the first completed pull (so a fresh install never replaces
// the server's document with its defaults), sends the whole document, settles one conflict by pulling again, and
// then clears exactly the dirty marks and tombstones it sent.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "db/pool.h"
#include "platform/app_handle.h"
#include "rt/mutex.h"
#include "settings/document_rows.h"
#include "settings/pull_gate.h"
#include "settings/repo.h"
#include "settings/sync_client.h"

namespace brimlet::settings::orchestrator {

class SettingsSyncOrchestrator : public std::enable_shared_from_this<SettingsSyncOrchestrator> {
 public:
  SettingsSyncOrchestrator(db::pool::PoolHandle pool, std::shared_ptr<sync_client::SettingsSyncTransport> transport,
                           std::optional<platform::AppHandle> app, asio::any_io_executor executor,
                           rt::Clock& clock = rt::system_clock());

  // The throttled pull every trigger uses.
  asio::awaitable<SettingsResult<void>> run_pull(std::string account_id);
  // The pull itself, not throttled (conflicts, the favourite migration). Unconditional: the whole document even
  // when the stored ETag still matches (after a refused PUT our view is stale whatever the ETag says).
  asio::awaitable<SettingsResult<void>> do_pull(std::string account_id, bool conditional = true);
  asio::awaitable<SettingsResult<void>> prepare_favorite_migration(std::string account_id) {
    co_return co_await do_pull(std::move(account_id));
  }
  asio::awaitable<void> recover_gate_if_closed(std::string account_id);

  // Starts the push task and returns at once.
  void queue_push(std::string account_id);
  asio::awaitable<void> sweep_pending_push(std::string account_id, std::string context);
  // One pass of the push task.
  asio::awaitable<SettingsResult<void>> run_push_with_conflict_retry(std::string account_id);

  asio::awaitable<bool> account_exists(const std::string& account_id);
  asio::awaitable<bool> is_sync_account(const std::string& account_id);

  const db::pool::PoolHandle& pool() const noexcept { return pool_; }
  PushState& push_state() noexcept { return push_state_; }

 private:
  // The task holds its own reference to the orchestrator for its whole run.
  static asio::awaitable<void> push_task(std::shared_ptr<SettingsSyncOrchestrator> self, std::string account_id);
  asio::awaitable<SettingsResult<sync_adapter::BuildResult>> build_push_body();
  asio::awaitable<bool> push_identity_ok(const std::string& account_id, std::string_view label);
  asio::awaitable<void> cleanup_after_push(const sync_adapter::BuildResult& build);
  asio::awaitable<bool> mark_bootstrapped();
  asio::awaitable<void> wake_pending_push_on_bootstrap(std::string account_id);

  db::pool::PoolHandle pool_;
  std::shared_ptr<sync_client::SettingsSyncTransport> transport_;
  std::optional<platform::AppHandle> app_;
  asio::any_io_executor executor_;
  PushState push_state_;
  PullThrottleGate pull_gate_;
  rt::Mutex doc_lock_;
};

// The two entries for callers that do not know the main account.
asio::awaitable<void> queue_push_for_main(db::pool::PoolHandle pool, std::shared_ptr<SettingsSyncOrchestrator> orch,
                                          std::string context);
asio::awaitable<void> sweep_for_main(db::pool::PoolHandle pool, std::shared_ptr<SettingsSyncOrchestrator> orch,
                                     std::string context);

}  // namespace brimlet::settings::orchestrator
