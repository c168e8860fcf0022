/*
 * Stores settings as JSON text in table rows and turns database, parse and serialization failures
 * into IpcError values. Local writes go through one private routine that enforces the limits
 * inside a transaction and sets the dirty mark; values from the server take a separate path that
 * leaves dirty rows alone. Deleting a synced key keeps its row as a tombstone, so the plain reads
 * filter on deleted = 0 while the dirty listing and the pending-push queries do not. A method that
 * takes a scope checks it before it touches the table.
 */
#include "settings/repo.h"

#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include "json_input/json_input.h"
#include "logging/excerpt.h"
#include "logging/log.h"
#include "settings/scope.h"
#include "settings/sync_adapter.h"

namespace brimlet::settings {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::settings::repo";
using error::IpcError;
using Json = nlohmann::json;

IpcError db_error(const db::DbError& e) { return IpcError::from_database_failure(e.message); }

SettingsResult<Json> parse_value(std::string_view scope, std::string_view key, const std::string& text) {
  auto parsed = json_input::parse(text);
  if (!parsed) return std::unexpected(err_parse_failed(scope, key, parsed.error()));
  return std::move(*parsed);
}

}  // namespace

IpcError err_invalid_scope(std::string_view scope) {
  logging::debug(kTarget, "[settings] 알 수 없는 scope 거부: {}", logging::excerpt(scope));
  return IpcError::validation_with_detail("error.settings.invalid_scope", "no settings scope has that name");
}
IpcError err_value_too_large(std::size_t bytes) {
  return IpcError::validation_with_detail("error.settings.value_too_large",
                                          fmt::format("the value takes {} bytes, a setting at most {}", bytes, kMaxValueBytes));
}
IpcError err_key_too_long(std::size_t bytes) {
  return IpcError::validation_with_detail("error.settings.key_too_long",
                                          fmt::format("the key takes {} bytes, a key at most {}", bytes, kMaxKeyBytes));
}
IpcError err_scope_quota_exceeded(std::string_view scope) {
  logging::debug(kTarget, "[settings] scope 의 키 수 한도 도달: {}", logging::excerpt(scope));
  return IpcError::validation_with_detail("error.settings.scope_quota_exceeded",
                                          fmt::format("the scope holds its {} keys already", kMaxLiveKeysPerScope));
}
// Scope, key and parser message go to the log only; the caller gets a fixed detail text.
IpcError err_parse_failed(std::string_view scope, std::string_view key, std::string_view parser_error) {
  logging::warn(kTarget, "[settings] 저장된 값 파싱 실패 {}/{}: {}", logging::excerpt(scope), logging::excerpt(key),
                parser_error);
  return IpcError::internal_with_detail("error.settings.parse_failed", "a stored value could not be read");
}

asio::awaitable<SettingsResult<std::optional<Json>>> SettingsRepo::get(std::string scope, std::string key) const {
  if (!is_valid_scope(scope)) co_return std::unexpected(err_invalid_scope(scope));
  auto conn = co_await pool_->acquire();
  if (!conn) co_return std::unexpected(db_error(conn.error()));
  auto stmt = conn->get().prepare("SELECT value FROM settings WHERE scope = ? AND key = ? AND deleted = 0");
  if (!stmt) co_return std::unexpected(db_error(stmt.error()));
  stmt->bind_all(scope, key);
  auto row = stmt->step();
  if (!row) co_return std::unexpected(db_error(row.error()));
  // No row means the key was never written or is a tombstone, and both are a success with an empty
  // optional. A stored JSON null is different: it comes back as a filled optional that holds null.
  if (!*row) co_return std::optional<Json>{};
  auto value = parse_value(scope, key, stmt->column_text(0));
  if (!value) co_return std::unexpected(value.error());
  co_return std::optional<Json>(std::move(*value));
}

asio::awaitable<SettingsResult<void>> SettingsRepo::set(std::string scope, std::string key, Json value) const {
  bool dirty = is_synced_key(scope, key);
  co_return co_await set_with_sync_state(std::move(scope), std::move(key), std::move(value), dirty);
}

// The caller picks the dirty mark here; the size cap still applies.
asio::awaitable<SettingsResult<void>> SettingsRepo::set_with_sync_state(std::string scope, std::string key, Json value,
                                                                        bool dirty) const {
  co_return co_await write(std::move(scope), std::move(key), std::move(value), dirty, true);
}

// Only the dirty mark and the size cap are switched off: write() still checks the scope and the
// key quota.
asio::awaitable<SettingsResult<void>> SettingsRepo::set_internal(std::string scope, std::string key, Json value) const {
  co_return co_await write(std::move(scope), std::move(key), std::move(value), false, false);
}

// Inserts or updates one row. The quota count and the insert share one immediate transaction,
// which takes SQLite's write lock at its start; otherwise two writers could both count 999 live
// keys and both add one.
asio::awaitable<SettingsResult<void>> SettingsRepo::write(std::string scope, std::string key, Json value, bool dirty,
                                                          bool capped) const {
  if (!is_valid_scope(scope)) co_return std::unexpected(err_invalid_scope(scope));
  std::string text;
  try {
    // dump() throws on a string that is not valid UTF-8. Catching it here hands the failure to the
    // caller as a value, like the other errors.
    text = value.dump();
  } catch (const Json::exception& e) {
    co_return std::unexpected(IpcError::from_serialization_failure(e.what()));
  }
  // The cap measures the serialized text, quotes and escapes included: a string of 16382 plain
  // ASCII characters takes 16384 bytes and passes, one character more is refused.
  if (capped && text.size() > kMaxValueBytes) co_return std::unexpected(err_value_too_large(text.size()));
  auto tx = co_await db::pool::begin_immediate(pool_);
  if (!tx) co_return std::unexpected(db_error(tx.error()));
  auto& conn = tx->conn();
  auto existing = db::query_int(conn, "SELECT deleted FROM settings WHERE scope = ? AND key = ?", scope, key);
  if (!existing) co_return std::unexpected(db_error(existing.error()));
  // The quota matters only when the write adds a live key, either a new row or a revived
  // tombstone. Updating a live key works even in a full scope. With 999 live keys a new one
  // becomes the thousandth; with 1000 it is refused.
  if (!*existing || **existing == 1) {
    auto live = db::query_int(conn, "SELECT COUNT(*) FROM settings WHERE scope = ? AND deleted = 0", scope);
    if (!live) co_return std::unexpected(db_error(live.error()));
    if (live->value_or(0) >= kMaxLiveKeysPerScope) co_return std::unexpected(err_scope_quota_exceeded(scope));
  }
  // This only logs; the write goes ahead. meta is exempt although is_synced() accepts it, and the
  // pending-push queries leave it out as well.
  if (dirty && scope != "meta" && is_synced(scope) && !sync_adapter::is_allowed_key(scope, key)) {
    logging::warn(kTarget,
                  "[settings::repo] scope={} key={} 는 서버 contract allowlist 밖인데 dirty=1 로 저장됐다 — push 에서 "
                  "silent drop 됨 + 이 키의 pull 도 영구 차단된다 (allowlist 확인)",
                  logging::excerpt(scope), logging::excerpt(key));
  }
  // Writing over a tombstone revives it through deleted = 0, and created_at keeps its first value
  // because the update does not name it. The dirty mark is replaced, not merged: a write with
  // dirty = false also clears a mark that was still waiting.
  auto written = db::execute(conn,
                             "INSERT INTO settings (scope, key, value, dirty, deleted, created_at, updated_at) "
                             "VALUES (?, ?, ?, ?, 0, datetime('now'), datetime('now')) "
                             "ON CONFLICT(scope, key) DO UPDATE SET value = excluded.value, dirty = excluded.dirty, "
                             "deleted = 0, updated_at = datetime('now')",
                             scope, key, text, dirty);
  if (!written) co_return std::unexpected(db_error(written.error()));
  if (auto committed = tx->commit(); !committed) co_return std::unexpected(db_error(committed.error()));
  co_return SettingsResult<void>{};
}

asio::awaitable<SettingsResult<void>> SettingsRepo::remove(std::string scope, std::string key) const {
  if (!is_valid_scope(scope)) co_return std::unexpected(err_invalid_scope(scope));
  auto conn = co_await pool_->acquire();
  if (!conn) co_return std::unexpected(db_error(conn.error()));
  // A synced key becomes a dirty tombstone, which get_all_dirty() reports so that the deletion can
  // be pushed. The deleted = 0 condition leaves an existing tombstone as it is, so deleting twice
  // does not mark an already clean one dirty again. Other keys lose their row at once. Deleting a
  // key that does not exist succeeds either way.
  auto done = is_synced_key(scope, key)
                  ? db::execute(conn->get(),
                                "UPDATE settings SET deleted = 1, dirty = 1, updated_at = datetime('now') "
                                "WHERE scope = ? AND key = ? AND deleted = 0",
                                scope, key)
                  : db::execute(conn->get(), "DELETE FROM settings WHERE scope = ? AND key = ?", scope, key);
  if (!done) co_return std::unexpected(db_error(done.error()));
  co_return SettingsResult<void>{};
}

asio::awaitable<SettingsResult<std::map<std::string, Json>>> SettingsRepo::get_all(std::string scope) const {
  if (!is_valid_scope(scope)) co_return std::unexpected(err_invalid_scope(scope));
  auto conn = co_await pool_->acquire();
  if (!conn) co_return std::unexpected(db_error(conn.error()));
  auto stmt = conn->get().prepare("SELECT key, value FROM settings WHERE scope = ? AND deleted = 0");
  if (!stmt) co_return std::unexpected(db_error(stmt.error()));
  stmt->bind_all(scope);
  std::map<std::string, Json> out;
  while (true) {
    auto row = stmt->step();
    if (!row) co_return std::unexpected(db_error(row.error()));
    if (!*row) break;
    auto key = stmt->column_text(0);
    auto value = parse_value(scope, key, stmt->column_text(1));
    // One unreadable value fails the whole call, so a caller never mistakes a partial map for the
    // full scope.
    if (!value) co_return std::unexpected(value.error());
    out.emplace(std::move(key), std::move(*value));
  }
  co_return out;
}

asio::awaitable<SettingsResult<std::map<std::string, std::pair<Json, bool>>>> SettingsRepo::get_all_dirty(
    std::string scope) const {
  if (!is_valid_scope(scope)) co_return std::unexpected(err_invalid_scope(scope));
  auto conn = co_await pool_->acquire();
  if (!conn) co_return std::unexpected(db_error(conn.error()));
  auto stmt = conn->get().prepare("SELECT key, value, deleted FROM settings WHERE scope = ? AND dirty = 1");
  if (!stmt) co_return std::unexpected(db_error(stmt.error()));
  stmt->bind_all(scope);
  std::map<std::string, std::pair<Json, bool>> out;
  while (true) {
    auto row = stmt->step();
    if (!row) co_return std::unexpected(db_error(row.error()));
    if (!*row) break;
    auto key = stmt->column_text(0);
    // The old text of a tombstone is not parsed, so a damaged value cannot keep its own deletion
    // out of the listing.
    if (stmt->column_int(2) == 1) {
      out.emplace(std::move(key), std::pair<Json, bool>(nullptr, true));
      continue;
    }
    auto value = parse_value(scope, key, stmt->column_text(1));
    if (!value) co_return std::unexpected(value.error());
    out.emplace(std::move(key), std::pair<Json, bool>(std::move(*value), false));
  }
  co_return out;
}

// Only a stored boolean true counts. A read error, a missing key and a value of another type all
// answer false.
asio::awaitable<bool> SettingsRepo::is_bootstrapped() const {
  auto value = co_await get("meta", "settings_bootstrapped");
  co_return value && *value && (*value)->is_boolean() && (*value)->get<bool>();
}

// Runs on the caller's connection and does not commit, so a caller can apply many values in one
// transaction. False means the server's value was not written, because the key is device-only or
// the local row is dirty; failures come back as errors.
SettingsResult<bool> SettingsRepo::apply_from_server_on(db::Connection& conn, const std::string& scope,
                                                       const std::string& key, const Json& value) {
  if (!is_valid_scope(scope)) return std::unexpected(err_invalid_scope(scope));
  if (is_local_only(scope, key)) {
    logging::debug(kTarget, "[settings::repo] apply_from_server: scope={} key={} 로컬 전용 키 — 서버 값 무시", scope,
                   logging::excerpt(key));
    return false;
  }
  std::string text;
  try {
    text = value.dump();
  } catch (const Json::exception& e) {
    return std::unexpected(IpcError::from_serialization_failure(e.what()));
  }
  if (text.size() > kMaxValueBytes) return std::unexpected(err_value_too_large(text.size()));
  // The WHERE on the update branch tests the dirty mark and writes in one statement, so no local
  // edit can slip in between. A dirty row gives zero changes, which is read as "skipped" below.
  // This covers dirty tombstones too: a key deleted here is not revived before its deletion is
  // pushed, while a clean tombstone is. Writing an equal value to a clean row still counts as a
  // change.
  auto changed = db::execute(conn,
                             "INSERT INTO settings (scope, key, value, dirty, deleted, created_at, updated_at) "
                             "VALUES (?, ?, ?, 0, 0, datetime('now'), datetime('now')) ON CONFLICT (scope, key) DO "
                             "UPDATE SET value = excluded.value, dirty = 0, deleted = 0, updated_at = datetime('now') "
                             "WHERE settings.dirty = 0",
                             scope, key, text);
  if (!changed) return std::unexpected(db_error(changed.error()));
  if (*changed == 0) {
    logging::debug(kTarget, "[settings::repo] apply_from_server: scope={} key={} 로컬 dirty=1 — 서버 값 무시", scope,
                   logging::excerpt(key));
    return false;
  }
  return true;
}

asio::awaitable<SettingsResult<bool>> SettingsRepo::apply_from_server(std::string scope, std::string key,
                                                                      Json value) const {
  // Refuses a bad scope before a connection is taken; the static method checks again because it
  // can be called directly.
  if (!is_valid_scope(scope)) co_return std::unexpected(err_invalid_scope(scope));
  auto conn = co_await pool_->acquire();
  if (!conn) co_return std::unexpected(db_error(conn.error()));
  co_return apply_from_server_on(conn->get(), scope, key, value);
}

namespace {
// Both queries below must bind exactly six scopes to these placeholders. meta is not among them,
// so a dirty meta row never counts as pending. Tombstones do count, since deleted is not tested.
constexpr const char* kPendingWhere = " FROM settings WHERE dirty = 1 AND scope IN (?, ?, ?, ?, ?, ?)";
}

asio::awaitable<SettingsResult<bool>> SettingsRepo::has_pending_push() const {
  auto conn = co_await pool_->acquire();
  if (!conn) co_return std::unexpected(db_error(conn.error()));
  auto any = db::query_bool(conn->get(), std::string("SELECT EXISTS(SELECT 1") + kPendingWhere + ")", "account", "ai",
                            "calendar", "email", "general", "todo");
  if (!any) co_return std::unexpected(db_error(any.error()));
  co_return *any;
}

asio::awaitable<SettingsResult<std::int64_t>> SettingsRepo::pending_push_count() const {
  auto conn = co_await pool_->acquire();
  if (!conn) co_return std::unexpected(db_error(conn.error()));
  auto count = db::query_int(conn->get(), std::string("SELECT COUNT(*)") + kPendingWhere, "account", "ai", "calendar",
                             "email", "general", "todo");
  if (!count) co_return std::unexpected(db_error(count.error()));
  co_return count->value_or(0);
}

// Removes rows outright, tombstones and dirty marks included, so changes not yet pushed are
// dropped. Only the three named keys survive. The bootstrap mark under meta goes as well, so
// is_bootstrapped() answers false until it is set again.
asio::awaitable<SettingsResult<void>> SettingsRepo::clear_all() const {
  auto conn = co_await pool_->acquire();
  if (!conn) co_return std::unexpected(db_error(conn.error()));
  auto done = db::execute(conn->get(),
                          "DELETE FROM settings WHERE NOT (scope = ? AND key = ?) AND NOT (scope = ? AND key = ?) AND "
                          "NOT (scope = ? AND key = ?)",
                          "general", "locale", "device", "defaultMailAppPromptDismissed", "device",
                          "launchAtLoginStartHidden");
  if (!done) co_return std::unexpected(db_error(done.error()));
  co_return SettingsResult<void>{};
}

}  // namespace brimlet::settings
