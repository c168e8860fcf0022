#include "sync/gmail_provider/sync_state.h"

#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "settings/repo.h"
#include "sync/gmail_provider/ledger.h"
#include "sync/gmail_provider/provider.h"

namespace brimlet::sync::gmail_provider {
namespace {

constexpr std::string_view kStateTarget = "brimlet_desktop_lib::sync::gmail_provider";

std::string account_scope(const std::string& account_id) { return "account:" + account_id; }

// Built outside the coroutines: GCC 12 mishandles temporaries of a conditional expression inside a coroutine.
nlohmann::json older_recheck_value(const std::optional<OlderRecheckCursor>& cursor) {
  if (!cursor) return nlohmann::json();
  return to_json(*cursor);
}

}  // namespace

SyncError settings_sync_error(const error::IpcError& error) { return SyncError::storage(error.display()); }

asio::awaitable<std::expected<std::optional<std::string>, SyncError>> read_text_value(db::pool::PoolHandle pool,
                                                                                      std::string account_id,
                                                                                      std::string_view key) {
  settings::SettingsRepo repo(std::move(pool));
  auto value = co_await repo.get(account_scope(account_id), std::string(key));
  if (!value) co_return std::unexpected(settings_sync_error(value.error()));
  if (!*value || !(*value)->is_string()) co_return std::optional<std::string>{};
  co_return std::optional<std::string>((*value)->get<std::string>());
}

asio::awaitable<std::expected<void, SyncError>> write_text_value(db::pool::PoolHandle pool, std::string account_id,
                                                                 std::string_view key, std::string value) {
  settings::SettingsRepo repo(std::move(pool));
  auto written = co_await repo.set_internal(account_scope(account_id), std::string(key), nlohmann::json(value));
  if (!written) co_return std::unexpected(settings_sync_error(written.error()));
  co_return std::expected<void, SyncError>{};
}

asio::awaitable<std::expected<void, SyncError>> remove_value(db::pool::PoolHandle pool, std::string account_id,
                                                             std::string_view key) {
  settings::SettingsRepo repo(std::move(pool));
  auto removed = co_await repo.remove(account_scope(account_id), std::string(key));
  if (!removed) co_return std::unexpected(settings_sync_error(removed.error()));
  co_return std::expected<void, SyncError>{};
}

asio::awaitable<std::expected<void, SyncError>> commit_cursor(db::pool::PoolHandle pool, std::string account_id,
                                                              std::string history_id) {
  auto written = co_await write_text_value(std::move(pool), account_id, kHistoryIdKey, history_id);
  if (!written) co_return written;
  logging::info(kStateTarget, "[Gmail] 커서 저장: account={}, historyId={}", account_id, history_id);
  co_return written;
}

asio::awaitable<std::expected<void, SyncError>> settle_and_commit_cursor(db::pool::PoolHandle pool,
                                                                         std::string account_id,
                                                                         std::string history_id,
                                                                         std::vector<std::string> failed) {
  auto recorded = co_await record_failures(pool, account_id, std::move(failed));
  if (!recorded) co_return recorded;
  auto committed = co_await commit_cursor(std::move(pool), std::move(account_id), std::move(history_id));
  co_return committed;
}

asio::awaitable<std::expected<std::optional<OlderRecheckCursor>, SyncError>> load_older_recheck(
    db::pool::PoolHandle pool, std::string account_id) {
  settings::SettingsRepo repo(std::move(pool));
  auto value = co_await repo.get(account_scope(account_id), std::string(kOlderRecheckKey));
  if (!value) co_return std::unexpected(settings_sync_error(value.error()));
  if (!*value || (*value)->is_null()) co_return std::optional<OlderRecheckCursor>{};
  auto cursor = older_recheck_from_json(**value);
  if (!cursor)
    co_return std::unexpected(SyncError::storage(std::string(kOlderRecheckKey) + " parse failed: " + cursor.error()));
  co_return std::optional<OlderRecheckCursor>(std::move(*cursor));
}

asio::awaitable<std::expected<void, SyncError>> save_older_recheck(db::pool::PoolHandle pool, std::string account_id,
                                                                   std::optional<OlderRecheckCursor> cursor) {
  settings::SettingsRepo repo(std::move(pool));
  nlohmann::json value = older_recheck_value(cursor);
  auto written = co_await repo.set_internal(account_scope(account_id), std::string(kOlderRecheckKey), std::move(value));
  if (!written) co_return std::unexpected(settings_sync_error(written.error()));
  co_return std::expected<void, SyncError>{};
}

}  // namespace brimlet::sync::gmail_provider
