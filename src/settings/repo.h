#pragma once
// The scoped key-value settings store over the `settings` table. A light handle over the pool: no cache, every
// read goes to the database. Synced keys keep a dirty mark on every local change and leave a tombstone when
// deleted, so that the settings synchronisation can push exactly what changed.
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/pool.h"
#include "error/ipc_error.h"

namespace brimlet::settings {

template <typename T>
using SettingsResult = std::expected<T, error::IpcError>;

error::IpcError err_invalid_scope(std::string_view scope);
error::IpcError err_value_too_large(std::size_t bytes);
error::IpcError err_key_too_long(std::size_t bytes);
error::IpcError err_scope_quota_exceeded(std::string_view scope);
error::IpcError err_parse_failed(std::string_view scope, std::string_view key, std::string_view parser_error);

class SettingsRepo {
 public:
  explicit SettingsRepo(db::pool::PoolHandle pool) : pool_(std::move(pool)) {}

  asio::awaitable<SettingsResult<std::optional<nlohmann::json>>> get(std::string scope, std::string key) const;
  asio::awaitable<SettingsResult<void>> set(std::string scope, std::string key, nlohmann::json value) const;
  asio::awaitable<SettingsResult<void>> set_with_sync_state(std::string scope, std::string key, nlohmann::json value,
                                                            bool dirty) const;
  // The program's own bookkeeping values that grow with the data they follow (the Gmail sync keys: a failure
  // ledger of every message that failed): written in the same format, without the size cap on what a user sets,
  // which would otherwise stop every later write of the key for good. Never synced.
  asio::awaitable<SettingsResult<void>> set_internal(std::string scope, std::string key, nlohmann::json value) const;
  asio::awaitable<SettingsResult<void>> remove(std::string scope, std::string key) const;
  asio::awaitable<SettingsResult<std::map<std::string, nlohmann::json>>> get_all(std::string scope) const;
  // Key to (value, tombstone); a tombstone's value is null.
  asio::awaitable<SettingsResult<std::map<std::string, std::pair<nlohmann::json, bool>>>> get_all_dirty(
      std::string scope) const;
  asio::awaitable<bool> is_bootstrapped() const;

  // One value received from the server: written clean, unless the local row is dirty (a local edit waits for its
  // push and wins). A device-only key is left alone and counts as applied. Answers whether a row changed.
  asio::awaitable<SettingsResult<bool>> apply_from_server(std::string scope, std::string key,
                                                          nlohmann::json value) const;
  // The same on a connection the caller holds (inside its transaction).
  static SettingsResult<bool> apply_from_server_on(db::Connection& conn, const std::string& scope,
                                                   const std::string& key, const nlohmann::json& value);
  // Whether any row of the six synced sections waits for a push, and how many.
  asio::awaitable<SettingsResult<bool>> has_pending_push() const;
  asio::awaitable<SettingsResult<std::int64_t>> pending_push_count() const;
  asio::awaitable<SettingsResult<void>> clear_all() const;

  const db::pool::PoolHandle& pool() const noexcept { return pool_; }

 private:
  asio::awaitable<SettingsResult<void>> write(std::string scope, std::string key, nlohmann::json value, bool dirty,
                                              bool capped) const;
  db::pool::PoolHandle pool_;
};

}  // namespace brimlet::settings
