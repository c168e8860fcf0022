// Changing accounts: field updates (each its own statement), deletion in one transaction, and the default mark.
// Column names in SQL text come only from the constant tables below, never from the request.
#include <asio/this_coro.hpp>

#include <tuple>
#include <variant>

#include "account/credential.h"
#include "account/manager.h"
#include "account/reset.h"
#include "config/rfc3339.h"
#include "db/stats.h"
#include "logging/log.h"

namespace brimlet::account::manager {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::account::manager";
using error::IpcError;

// Logs the failing step and builds the error for the caller. The field name and the account id
// reach only the log; the returned error carries the key and the database text, the same for each
// field.
IpcError update_failed(std::string_view field, const std::string& id, const db::DbError& e) {
  logging::error(kTarget, "[account] 계정 수정 실패 field={} account_id={}: {}", field, id, e.text());
  return IpcError::database_with_detail("error.account.update_failed", e.text());
}

// The step name separates the failures in the log, since most of them return the same key. Opening
// the transaction and committing it pass their own key in place of the default.
IpcError delete_failed(std::string_view step, const std::string& id, const db::DbError& e,
                       const char* key = "error.account.delete_failed") {
  logging::error(kTarget, "[account] 계정 삭제 실패 step={} id={}: {}", step, id, e.text());
  return IpcError::database_with_detail(key, e.text());
}

using Value = std::variant<std::string, std::int64_t>;

// Settings scopes shared by the whole installation; delete_account clears them only along with the
// main account. The entry "general" is compared by its text there to keep one key, so a change of
// spelling here has to be made there too.
constexpr std::string_view kSyncedScopes[] = {"account", "ai", "calendar", "email", "general", "todo", "meta"};

}  // namespace

// Writes the given values into the one server_configs row picked by account and server type, one
// UPDATE per value. No transaction is opened, so a failure at the third value leaves the first two
// written. If no such row exists the statements change nothing and the answer is still success,
// because the row count is not examined.
asio::awaitable<Result<void>> update_server_fields(db::pool::PoolHandle pool, std::string account_id,
                                                   std::string server_type, std::string now, ServerFieldValues values) {
  struct Column {
    const char* sql;
    std::optional<Value> value;
  };
  // Pairs each statement with its value, and an empty value means the request did not mention it.
  // A request with only a port therefore runs the second statement alone and leaves host, security
  // and username as stored.
  Column columns[] = {
      {"UPDATE server_configs SET host = ?, updated_at = ? WHERE account_id = ? AND server_type = ?",
       values.host ? std::optional<Value>(*values.host) : std::nullopt},
      {"UPDATE server_configs SET port = ?, updated_at = ? WHERE account_id = ? AND server_type = ?",
       values.port ? std::optional<Value>(*values.port) : std::nullopt},
      {"UPDATE server_configs SET security = ?, updated_at = ? WHERE account_id = ? AND server_type = ?",
       values.security ? std::optional<Value>(*values.security) : std::nullopt},
      {"UPDATE server_configs SET username = ?, updated_at = ? WHERE account_id = ? AND server_type = ?",
       values.username ? std::optional<Value>(*values.username) : std::nullopt}};
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(IpcError::database_with_detail("error.account.update_failed", conn.error().text()));
  for (const auto& column : columns) {
    if (!column.value) continue;
    auto stmt = conn->get().prepare(column.sql);
    if (!stmt) co_return std::unexpected(IpcError::database_with_detail("error.account.update_failed", stmt.error().text()));
    // The variant picks the bind overload, so a port is bound as an integer and the others as
    // text. The value has to be parameter 1, because each statement in the table then takes the
    // time, the account and the server type as 2, 3 and 4.
    std::visit([&](const auto& v) { stmt->bind(1, v); }, *column.value);
    stmt->bind(2, now).bind(3, account_id).bind(4, server_type);
    if (auto done = stmt->run(); !done)
      co_return std::unexpected(IpcError::database_with_detail("error.account.update_failed", done.error().text()));
  }
  co_return Result<void>{};
}

// Works in a fixed order: host check, account columns, server rows, passwords, then a fresh read
// of the account. Nothing spans these steps, so an error from a later one leaves the earlier ones
// stored. The column updates do not notice an unknown id, as they simply match no row; get_account
// at the end is what answers not_found.
asio::awaitable<Result<UpdateOutcome>> update_account(db::pool::PoolHandle pool, std::string id,
                                                      models::UpdateAccountRequest r) {
  // Before the first statement: a refused host leaves the whole request unwritten.
  for (auto [field, host] : {std::pair{"imap_host", &r.imap_host}, std::pair{"smtp_host", &r.smtp_host}}) {
    if (!*host) continue;
    // The first refused host ends the request, so with two bad hosts only the IMAP one is
    // reported.
    if (auto refused = invalid_host(field, **host)) co_return std::unexpected(std::move(*refused));
  }
  // Taken once, so that the account row and the server rows changed by one request carry the same
  // updated_at.
  const auto now = config::rfc3339::now_utc();
  UpdateOutcome outcome;
  {
    struct Field {
      const char* name;
      const char* sql;
      std::optional<Value> value;
    };
    // Value has no bool alternative, so a flag becomes the integer 1 or 0. A false in the request
    // gives 0 and is written, while an absent flag gives nullopt and is skipped; the two must not
    // be mixed up.
    auto flag = [](const std::optional<bool>& b) { return b ? std::optional<Value>(std::int64_t{*b ? 1 : 0}) : std::nullopt; };
    auto text = [](const std::optional<std::string>& s) { return s ? std::optional<Value>(*s) : std::nullopt; };
    Field fields[] = {
        {"email", "UPDATE accounts SET email = ?, updated_at = ? WHERE id = ?", text(r.email)},
        {"display_name", "UPDATE accounts SET display_name = ?, updated_at = ? WHERE id = ?", text(r.display_name)},
        {"color", "UPDATE accounts SET color = ?, updated_at = ? WHERE id = ?", text(r.color)},
        {"calendar_sync_enabled", "UPDATE accounts SET calendar_sync_enabled = ?, updated_at = ? WHERE id = ?",
         flag(r.calendar_sync_enabled)},
        {"contact_sync_enabled", "UPDATE accounts SET contact_sync_enabled = ?, updated_at = ? WHERE id = ?",
         flag(r.contact_sync_enabled)},
        {"mail_sync_enabled", "UPDATE accounts SET mail_sync_enabled = ?, updated_at = ? WHERE id = ?",
         flag(r.mail_sync_enabled)},
        {"todo_sync_enabled", "UPDATE accounts SET todo_sync_enabled = ?, updated_at = ? WHERE id = ?",
         flag(r.todo_sync_enabled)}};
    // This connection lives only in the enclosing block. update_server_fields acquires its own
    // from the same pool, and holding this one across that call could leave the request waiting on
    // itself when the pool is used up.
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(update_failed("connection", id, conn.error()));
    for (const auto& field : fields) {
      // Only what the request contains is written, and updated_at moves only with such a write. A
      // request that touches nothing but server settings leaves the accounts row and its time
      // alone.
      if (!field.value) continue;
      auto stmt = conn->get().prepare(field.sql);
      if (!stmt) co_return std::unexpected(update_failed(field.name, id, stmt.error()));
      std::visit([&](const auto& v) { stmt->bind(1, v); }, *field.value);
      stmt->bind(2, now).bind(3, id);
      if (auto done = stmt->run(); !done) co_return std::unexpected(update_failed(field.name, id, done.error()));
    }
  }
  for (auto [type, values] : {std::pair<const char*, ServerFieldValues>{"imap", {r.imap_host, r.imap_port, r.imap_security, r.imap_username}},
                              {"smtp", {r.smtp_host, r.smtp_port, r.smtp_security, r.smtp_username}}}) {
    // Called for both types even when one half is empty; that call then takes a connection and
    // runs no statement. A failure for "smtp" comes after the "imap" values are already stored.
    if (auto done = co_await update_server_fields(pool, id, type, now, values); !done) co_return std::unexpected(done.error());
  }
  // These flags say that the request named a value, not that the value differs from the stored
  // one. Sending the current host again still sets imap_server_changed.
  outcome.imap_server_changed = r.imap_host || r.imap_port || r.imap_security || r.imap_username;
  outcome.display_name_changed = r.display_name.has_value();
  outcome.color_changed = r.color.has_value();
  // The tuple holds pointers, so the loop reads the request's own passwords and sets the flag
  // inside outcome; copies of the flags would be lost when the loop ends.
  for (auto [type, password, stored] : {std::tuple<const char*, const std::optional<std::string>*, bool*>{
                                            "imap", &r.imap_password, &outcome.imap_password_changed},
                                        {"smtp", &r.smtp_password, &outcome.smtp_password_changed}}) {
    // An empty password counts as not given: the stored one stays and the flag remains false. A
    // form that sends "" for an untouched field therefore does not wipe the credential.
    if (!*password || (*password)->empty()) continue;
    auto saved = co_await credential::store_password_db(pool, id, type, **password);
    if (!saved) {
      logging::error(kTarget, "[account] {} 자격증명 갱신 실패 id={}: {}", std::string_view(type) == "imap" ? "IMAP" : "SMTP",
                     id, saved.error().display());
      // Returns before the flag is set, so a changed flag stands only for a password that was
      // really stored. A failure for SMTP leaves a new IMAP password in place.
      co_return std::unexpected(IpcError::auth_with_detail("error.account.credential_encrypt_failed", saved.error().display()));
    }
    *stored = true;
  }
  logging::info(kTarget, "[account] 계정 수정 완료 id={} (email 변경={}, imap_pw 변경={}, smtp_pw 변경={})", id,
                r.email.has_value(), outcome.imap_password_changed, outcome.smtp_password_changed);
  // Read back from the database so that the answer also holds the fields the request left out and
  // the computed ones. An error here does not undo the writes above.
  auto account = co_await get_account(pool, id);
  if (!account) co_return std::unexpected(account.error());
  outcome.account = std::move(*account);
  co_return outcome;
}

// Removes the account and what hangs on it in one transaction, and does the work outside that
// transaction only after the commit. Each failing step returns before the commit is reached.
asio::awaitable<Result<void>> delete_account(db::pool::PoolHandle pool, std::string id) {
  logging::info(kTarget, "[account] 계정 삭제 시작 id={}", id);
  // Declared outside the transaction block because the log lines after the commit still need them.
  bool was_main = false, was_default = false, reassigned = false;
  std::int64_t own_scope_rows = 0, app_config_rows = 0;
  std::vector<std::pair<std::string_view, std::int64_t>> synced_rows;
  {
    // An immediate transaction takes SQLite's write lock at the start, so no other writer can
    // change the main or default mark between reading the flags and acting on them.
    auto tx = co_await db::pool::begin_immediate(pool);
    if (!tx) co_return std::unexpected(delete_failed("begin", id, tx.error(), "error.database.connection_failed"));
    auto& c = tx->conn();
    auto stmt = c.prepare("SELECT is_main, is_default, email FROM accounts WHERE id = ?");
    if (!stmt) co_return std::unexpected(delete_failed("flags", id, stmt.error()));
    stmt->bind_all(id);
    auto row = stmt->step();
    if (!row) co_return std::unexpected(delete_failed("flags", id, row.error()));
    // Deleting an unknown id is a success, so a repeated delete gives no error. This path ends the
    // transaction and returns before any settings or passwords are touched.
    if (!*row) {
      if (auto committed = tx->commit(); !committed)
        co_return std::unexpected(delete_failed("commit(대상 없음)", id, committed.error(), "error.database.query_failed"));
      logging::info(kTarget, "[account] 계정 삭제 완료 id={} (대상 없음)", id);
      co_return Result<void>{};
    }
    // The flags and the email have to be read now, since the later steps depend on them after the
    // row is gone.
    was_main = stmt->column_int(0) != 0;
    was_default = stmt->column_int(1) != 0;
    const auto email = stmt->column_text(2);
    // Ends the SELECT, which would otherwise stay open on its row on this same connection through
    // the deletes and the commit.
    stmt = db::Statement();

    // These settings are tied to the account only by the text of their scope: an account with id
    // 7f owns the scope "account:7f".
    auto own = db::execute(c, "DELETE FROM settings WHERE scope = ?", "account:" + id);
    if (!own) co_return std::unexpected(delete_failed("settings(account scope)", id, own.error()));
    own_scope_rows = *own;
    if (was_main) {
      for (auto scope : kSyncedScopes) {
        // In "general" the row with key "locale" is kept, so the chosen language outlives the main
        // account. The other scopes are emptied completely.
        auto removed = scope == "general"
                           ? db::execute(c, "DELETE FROM settings WHERE scope = ? AND key NOT IN (?)", scope, "locale")
                           : db::execute(c, "DELETE FROM settings WHERE scope = ?", scope);
        if (!removed) co_return std::unexpected(delete_failed("settings(synced scope)", id, removed.error()));
        synced_rows.emplace_back(scope, *removed);
      }
    }
    // SQLite full-text tables take no foreign keys, so a cascade from the accounts row cannot
    // clear these entries. They get their own step inside the same transaction, ahead of the
    // account's removal.
    if (auto fts = reset::delete_contacts_fts_tx(*tx, id); !fts)
      co_return std::unexpected(delete_failed("contacts_fts", id, fts.error()));
    auto deleted = db::execute(c, "DELETE FROM accounts WHERE id = ?", id);
    if (!deleted) co_return std::unexpected(delete_failed("accounts_delete", id, deleted.error()));
    // The row was found earlier in this transaction, so exactly one deletion is expected. Rows
    // that go by cascade do not add to SQLite's change count. Another count returns without a
    // commit.
    if (*deleted != 1) co_return std::unexpected(IpcError::not_found("error.account.not_found"));
    // Has to run after the accounts row is deleted; before that, the account's own email would
    // satisfy the EXISTS and nothing would be removed. If another account has the same email, even
    // in different letter case, the configuration stays.
    auto configs = db::execute(c,
                               "DELETE FROM app_configs WHERE email = ? COLLATE NOCASE AND NOT EXISTS (SELECT 1 FROM "
                               "accounts WHERE email = ? COLLATE NOCASE)",
                               email, email);
    if (!configs) co_return std::unexpected(delete_failed("app_configs", id, configs.error()));
    app_config_rows = *configs;
    // Passes the default mark on, to the main account if one is left and else to the oldest. With
    // a plain account from 2021 and a main one from 2023, the main one gets it. With no accounts
    // left the subquery is NULL, no row matches and reassigned stays false.
    if (was_default) {
      auto moved = db::execute(c,
                               "UPDATE accounts SET is_default = 1, updated_at = ? WHERE id = (SELECT id FROM accounts "
                               "ORDER BY is_main DESC, created_at ASC LIMIT 1)",
                               config::rfc3339::now_utc());
      if (!moved) co_return std::unexpected(delete_failed("default_reassign", id, moved.error()));
      reassigned = *moved > 0;
    }
    if (auto committed = tx->commit(); !committed)
      co_return std::unexpected(delete_failed("commit", id, committed.error(), "error.database.query_failed"));
  }
  // Done only after the commit, because this call is not part of the transaction: had it run
  // earlier, a failed commit would leave an account without its passwords.
  credential::remove_password(id, "imap");
  credential::remove_password(id, "smtp");
  // OAuth rows went with the account by cascade; the token-refresh locks arrive with the sign-in flows.
  if (own_scope_rows > 0) logging::debug(kTarget, "[account] settings account scope 정리: id={} rows={}", id, own_scope_rows);
  // Logged after the commit, so the counts describe rows that are really gone.
  for (const auto& [scope, rows] : synced_rows)
    logging::info(kTarget, "[account] main 계정 삭제 — settings scope={} 정리: id={} rows={}", scope, id, rows);
  if (app_config_rows > 0) logging::debug(kTarget, "[account] app_configs 정리: id={} rows={}", id, app_config_rows);
  if (reassigned) logging::info(kTarget, "[account] 기본 발신 계정 삭제 — 남은 계정에 재할당 (id={})", id);
  logging::info(kTarget, "[account] 계정 삭제 완료 id={} (was_main={}, was_default={})", id, was_main, was_default);
  // The account's mail went with it: the store may now be a fraction of what its statistics describe.
  auto executor = co_await asio::this_coro::executor;
  // Not awaited, so the caller gets its answer without waiting for the refresh.
  db::stats::refresh_in_background(executor, pool);
  co_return Result<void>{};
}

// Moves the default mark to one account. Clearing and marking share a transaction, so other
// connections do not see a state with no default in between.
asio::awaitable<Result<void>> set_default_account(db::pool::PoolHandle pool, std::string id) {
  const auto now = config::rfc3339::now_utc();
  {
    auto tx = co_await db::pool::begin_immediate(pool);
    if (!tx) co_return std::unexpected(IpcError::database_with_detail("error.database.connection_failed", tx.error().text()));
    auto& c = tx->conn();
    auto found = db::query_int(c, "SELECT 1 FROM accounts WHERE id = ?", id);
    if (!found) co_return std::unexpected(IpcError::database_with_detail("error.account.update_failed", found.error().text()));
    // An empty result means the query found no row. Checking first turns an unknown id into
    // not_found before any mark is cleared.
    if (!*found) co_return std::unexpected(IpcError::not_found("error.account.not_found"));
    // Has to come before the marking, or it would wipe the new mark as well. It has no WHERE, so
    // updated_at moves on every account, not just on the old and the new default.
    if (auto cleared = db::execute(c, "UPDATE accounts SET is_default = 0, updated_at = ?", now); !cleared)
      co_return std::unexpected(IpcError::database_with_detail("error.account.update_failed", cleared.error().text()));
    auto marked = db::execute(c, "UPDATE accounts SET is_default = 1, updated_at = ? WHERE id = ?", now, id);
    if (!marked) co_return std::unexpected(IpcError::database_with_detail("error.account.update_failed", marked.error().text()));
    // Returns without a commit, so the cleared marks are not kept when the new one did not land.
    if (*marked != 1) co_return std::unexpected(IpcError::not_found("error.account.not_found"));
    if (auto committed = tx->commit(); !committed)
      co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", committed.error().text()));
  }
  logging::info(kTarget, "[account] 기본 계정 변경 id={}", id);
  co_return Result<void>{};
}

}  // namespace brimlet::account::manager
