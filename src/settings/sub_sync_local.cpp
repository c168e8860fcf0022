// The local side of the sub-account synchronisation: flags and key markers in the account's own scope, the
// snapshot of the eleven values, and the guarded writes that apply a server value only while the local value is
// still what the snapshot saw.
#include <nlohmann/json.hpp>

#include "account/main_resolver.h"
#include "config/rfc3339.h"
#include "json_input/json_input.h"
#include "logging/log.h"
#include "settings/scope.h"
#include "settings/sub_sync.h"

namespace brimlet::settings::sub_sync {
namespace {

using error::IpcError;
constexpr std::string_view kLocalTarget = "brimlet_desktop_lib::settings::sub_sync";

IpcError sub_db_error(const db::DbError& e) { return IpcError::from_database_failure(e.message); }
std::string account_scope(const std::string& account_id) { return "account:" + account_id; }

struct AccountRow {
  std::optional<std::string> display_name;
  std::optional<std::string> color;
};

// Works on the connection the caller already holds. A missing row is a not_found error, not two
// empty columns, so a snapshot of an unknown account fails as a whole.
SettingsResult<AccountRow> read_account_row_on(db::Connection& conn, const std::string& account_id) {
  auto stmt = conn.prepare("SELECT display_name, color FROM accounts WHERE id = ?");
  if (!stmt) return std::unexpected(sub_db_error(stmt.error()));
  stmt->bind_all(account_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(sub_db_error(row.error()));
  if (!*row) return std::unexpected(IpcError::not_found("error.account.not_found"));
  // A NULL column stays nullopt and an empty text stays "". The guarded UPDATE in apply_local
  // depends on that difference.
  return AccountRow{stmt->column_optional_text(0), stmt->column_optional_text(1)};
}

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

}  // namespace

// A failed read, a missing key and a value that is not a boolean all count as false, and the error
// is dropped. A stored text "true" is therefore false too.
asio::awaitable<bool> flag(db::pool::PoolHandle pool, std::string account_id, std::string key) {
  SettingsRepo repo(std::move(pool));
  auto value = co_await repo.get(account_scope(account_id), std::move(key));
  co_return value && *value && (*value)->is_boolean() && (*value)->get<bool>();
}

// Off removes the key instead of storing false; flag() reads both the same way.
asio::awaitable<SettingsResult<void>> set_flag(db::pool::PoolHandle pool, std::string account_id, std::string key,
                                               bool on) {
  SettingsRepo repo(std::move(pool));
  if (on) co_return co_await repo.set(account_scope(account_id), std::move(key), Json(true));
  co_return co_await repo.remove(account_scope(account_id), std::move(key));
}

// The removals are separate writes, the general flag first and then one marker per table entry. An
// error ends the loop, so markers further down the table can remain while the flag is already
// gone. Callers first check that no push is waiting, because a waiting push still needs its marks.
asio::awaitable<SettingsResult<void>> clear_pending(db::pool::PoolHandle pool, std::string account_id) {
  auto cleared = co_await set_flag(pool, account_id, std::string(kPushPendingFlag), false);
  if (!cleared) co_return cleared;
  for (const auto& key : sub_sync_keys()) {
    auto marker = co_await set_flag(pool, account_id, pending_marker(key), false);
    if (!marker) co_return marker;
  }
  co_return SettingsResult<void>{};
}

asio::awaitable<SettingsResult<LocalSnapshot>> LocalSnapshot::take(db::pool::PoolHandle pool, std::string account_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(sub_db_error(conn.error()));
  // The nine placeholders and the nine names bound below must match the setting entries of
  // sub_sync_keys(). A setting added to the table but not here would look as if it had no live
  // row.
  auto stmt = conn->get().prepare(
      "SELECT key, value FROM settings WHERE scope = ? AND deleted = 0 AND key IN (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  if (!stmt) co_return std::unexpected(sub_db_error(stmt.error()));
  stmt->bind_all(account_scope(account_id), "accountSenderName", "replyTo", "alwaysCc", "alwaysBcc", "favoriteMailboxes",
                 "signatureForNew", "signatureForReplyForward", "calendarSyncTargets", "todoSyncTargets");
  LocalSnapshot snapshot;
  const auto& keys = sub_sync_keys();
  while (true) {
    auto row = stmt->step();
    if (!row) co_return std::unexpected(sub_db_error(row.error()));
    if (!*row) break;
    const auto key = stmt->column_text(0);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // The kind test keeps the two column entries out, since their local_key is empty. The text
      // is stored unparsed because apply_local later compares it byte for byte.
      if (keys[i].kind == TargetKind::setting && keys[i].local_key == key) snapshot.raw[i] = stmt->column_text(1);
    }
  }
  auto account = read_account_row_on(conn->get(), account_id);
  if (!account) co_return std::unexpected(account.error());
  // Slots 0 and 1 are the name and colour entries of sub_sync_keys(), so the table must keep those
  // two first.
  snapshot.raw[0] = account->display_name;
  snapshot.raw[1] = account->color;
  co_return snapshot;
}

// Reads the value as it is now, unlike LocalSnapshot::value, which answers from the earlier
// snapshot. A blank column and a JSON null both come back as no value, while a database error
// stays an error.
asio::awaitable<SettingsResult<std::optional<Json>>> local_value(db::pool::PoolHandle pool, std::string account_id,
                                                                 const SubSyncKey& key) {
  using Out = std::optional<Json>;
  if (key.kind != TargetKind::setting) {
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(sub_db_error(conn.error()));
    auto account = read_account_row_on(conn->get(), account_id);
    if (!account) co_return std::unexpected(account.error());
    const auto& column = key.kind == TargetKind::account_name ? account->display_name : account->color;
    if (!column || blank(*column)) co_return Out{};
    co_return Out(Json(*column));
  }
  SettingsRepo repo(std::move(pool));
  auto value = co_await repo.get(account_scope(account_id), std::string(key.local_key));
  if (!value) co_return std::unexpected(value.error());
  if (!*value || (*value)->is_null()) co_return Out{};
  co_return std::move(*value);
}

// Writes only if the stored text is still `expected`. Example: the snapshot held "a", the user
// stores "b" during the GET, and the server sends "c"; the UPDATE looks for "a", matches no row,
// and the result is false with "b" kept.
asio::awaitable<SettingsResult<bool>> apply_local(db::pool::PoolHandle pool, std::string account_id,
                                                  const SubSyncKey& key, const Json& value,
                                                  std::optional<std::string> expected) {
  // This read only spares a write of an equal value. It does not guard against later edits; the
  // conditions in the SQL below do.
  auto current = co_await local_value(pool, account_id, key);
  if (!current) co_return std::unexpected(current.error());
  // Equal as JSON texts: 1 and 1.0 differ here, as they do on the wire.
  const auto text_of = [](const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); };
  if (*current && text_of(**current) == text_of(value)) co_return false;
  std::int64_t changed = 0;
  if (key.kind != TargetKind::setting) {
    // IS, not =, because `expected` may be NULL: in SQL a comparison NULL = NULL is not true, so
    // an account without a name or colour could never receive the server's.
    const char* sql = key.kind == TargetKind::account_name
                          ? "UPDATE accounts SET display_name = ?, updated_at = ? WHERE id = ? AND display_name IS ?"
                          : "UPDATE accounts SET color = ?, updated_at = ? WHERE id = ? AND color IS ?";
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(sub_db_error(conn.error()));
    auto stmt = conn->get().prepare(sql);
    if (!stmt) co_return std::unexpected(sub_db_error(stmt.error()));
    // Both callers pass only values that accept_server_value let through, so for a column this is
    // a string that is not blank.
    stmt->bind_all(value.is_string() ? value.get<std::string>() : std::string(), config::rfc3339::now_utc(), account_id,
                   expected);
    auto done = stmt->run();
    if (!done) co_return std::unexpected(sub_db_error(done.error()));
    changed = *done;
  } else {
    const auto scope = account_scope(account_id);
    // The statements below write to the table directly, so the limits on scope, size and number of
    // keys are applied here.
    if (!is_valid_scope(scope)) co_return std::unexpected(err_invalid_scope(scope));
    std::string text;
    try {
      // Unlike text_of above, this dump is strict: it throws on invalid UTF-8, which becomes a
      // serialization error rather than altered text.
      text = value.dump();
    } catch (const Json::exception& e) {
      co_return std::unexpected(IpcError::from_serialization_failure(e.what()));
    }
    if (text.size() > kMaxValueBytes) co_return std::unexpected(err_value_too_large(text.size()));
    const std::string local_key(key.local_key);
    const bool dirty = is_synced_key(scope, local_key);
    // The snapshot saw a live row, so only an UPDATE is allowed. If the row was deleted or changed
    // since, it matches nothing, and a value the user removed does not come back.
    if (expected) {
      auto conn = co_await pool->acquire();
      if (!conn) co_return std::unexpected(sub_db_error(conn.error()));
      auto done = db::execute(conn->get(),
                              "UPDATE settings SET value = ?, dirty = ?, updated_at = datetime('now') WHERE scope = ? "
                              "AND key = ? AND deleted = 0 AND value = ?",
                              text, dirty, scope, local_key, *expected);
      if (!done) co_return std::unexpected(sub_db_error(done.error()));
      changed = *done;
    } else {
      // The snapshot saw no live row. The immediate transaction takes the write lock before
      // counting, so no other writer can add a key between the count and the insert.
      auto tx = co_await db::pool::begin_immediate(pool);
      if (!tx) co_return std::unexpected(sub_db_error(tx.error()));
      auto live = db::query_int(tx->conn(), "SELECT COUNT(*) FROM settings WHERE scope = ? AND deleted = 0", scope);
      if (!live) co_return std::unexpected(sub_db_error(live.error()));
      if (live->value_or(0) >= kMaxLiveKeysPerScope) co_return std::unexpected(err_scope_quota_exceeded(scope));
      // A deleted row is revived with the new value. If a live row has appeared since the
      // snapshot, the conflict clause's WHERE fails, nothing changes and `changed` stays 0.
      auto done = db::execute(tx->conn(),
                              "INSERT INTO settings (scope, key, value, dirty, deleted, created_at, updated_at) VALUES "
                              "(?, ?, ?, ?, 0, datetime('now'), datetime('now')) ON CONFLICT (scope, key) DO UPDATE SET "
                              "value = excluded.value, dirty = excluded.dirty, deleted = 0, updated_at = "
                              "datetime('now') WHERE settings.deleted = 1",
                              scope, local_key, text, dirty);
      if (!done) co_return std::unexpected(sub_db_error(done.error()));
      changed = *done;
      if (auto committed = tx->commit(); !committed) co_return std::unexpected(sub_db_error(committed.error()));
    }
  }
  // Zero rows is a normal result, not an error: the local value moved on and stays as it is.
  if (changed > 0) co_return true;
  logging::info(kLocalTarget,
                "[settings::sub_sync] pull: {} 로컬 값이 동기화 중 바뀌어 서버 값 반영 생략(사용자 값 유지) account={}",
                key.name(), account_id);
  co_return false;
}

// Answers true only for an account that is not the main one and has its own server identity. The
// inner block gives the connection back before the identity lookup, which is handed the pool.
asio::awaitable<SettingsResult<bool>> is_target(db::pool::PoolHandle pool, std::string account_id) {
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(sub_db_error(conn.error()));
    auto is_main = db::query_int(conn->get(), "SELECT is_main FROM accounts WHERE id = ?", account_id);
    if (!is_main) co_return std::unexpected(sub_db_error(is_main.error()));
    // No value from the query, as well as an is_main other than 0, means false and not an error.
    if (!*is_main || **is_main != 0) co_return false;
  }
  auto own = co_await account::main_resolver::has_own_server_identity(pool, account_id);
  if (!own) co_return std::unexpected(own.error());
  co_return *own;
}

}  // namespace brimlet::settings::sub_sync
