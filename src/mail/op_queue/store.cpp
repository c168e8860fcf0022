/*
 * Keeps the queue of pending mail operations in mail_pending_ops. An operation is added on the
 * caller's connection, so it can commit together with the change it belongs to; the functions that
 * take a pool borrow a connection for their own short piece of work. A row is listed, leased and
 * then either deleted or marked with its error, and each of the marks also ends the lease so that
 * the row can be taken again. Two further functions read and clear the dirty flags of
 * message_bridge.
 */
#include "mail/op_queue/store.h"

#include "json_input/parse_capped.h"

#include <limits>

#include "logging/log.h"

namespace brimlet::mail::op_queue {
namespace {

constexpr std::string_view kStoreTag = "brimlet_desktop_lib::mail::op_queue";

std::string opt_text(const std::optional<std::string>& v) { return v ? "Some(\"" + *v + "\")" : "None"; }

// The columns are read by position in pending_from_rows, so the two must change together. Column 8
// is the age in days: a row created 36 hours ago gives 1.5. Column 9 is 1 while a lease runs, its
// last second included, which is the exact opposite of the condition under which lease() takes a
// row. Ordering by id keeps the order of insertion.
constexpr std::string_view kPendingSelect =
    "SELECT id, account_id, folder_id, message_id, op_kind, payload, attempts, source_uid_validity, "
    "julianday('now') - julianday(created_at), "
    "lease_until IS NOT NULL AND lease_until >= datetime('now') "
    "FROM mail_pending_ops WHERE account_id = ? ORDER BY id";

template <typename T>
using Result = std::expected<T, std::string>;

// One statement on a pooled connection, outside any caller transaction.
template <typename F>
auto on_pool(db::pool::PoolHandle pool, F body) -> asio::awaitable<decltype(body(std::declval<db::Connection&>()))> {
  // The body runs without suspending. The lambdas passed in capture their caller's parameters by
  // reference, which holds because those live in the caller's coroutine frame and the caller
  // awaits this one to its end.
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  co_return body(conn->get());
}

}  // namespace

std::string EnqueueError::text() const {
  if (const auto* m = std::get_if<ProviderMismatch>(&variant)) {
    return "op_queue: 계정 provider(" + std::string(m->account_is_gmail ? "gmail" : "imap") + ")와 op kind(" +
           std::string(op_kind_text(m->kind)) + ") 불일치";
  }
  if (std::holds_alternative<AccountMissing>(variant)) return "op_queue: 계정 없음";
  // Taken as the last alternative left; one added later without a branch above would make std::get
  // throw here.
  return "op_queue: " + std::get<Db>(variant).text;
}

std::expected<std::int64_t, EnqueueError> enqueue_in_tx(db::Connection& conn, const std::string& account_id,
                                                         const NewOp& op) {
  auto db_error = [](const db::DbError& e) { return std::unexpected(EnqueueError{EnqueueError::Db{e.text()}}); };
  // Read on the caller's connection, so an account inserted earlier in the same transaction is
  // found.
  auto provider = conn.prepare("SELECT provider FROM accounts WHERE id = ?");
  if (!provider) return db_error(provider.error());
  provider->bind_all(account_id);
  auto row = provider->step();
  if (!row) return db_error(row.error());
  if (!*row) return std::unexpected(EnqueueError{EnqueueError::AccountMissing{}});
  const bool is_gmail = provider->column_text(0) == "gmail";
  // Both sides must agree: a Gmail account takes only Gmail kinds, and any other provider takes
  // only the rest. A mismatch returns before anything is inserted.
  if (is_gmail != is_gmail_kind(op.op_kind))
    return std::unexpected(EnqueueError{EnqueueError::ProviderMismatch{is_gmail, op.op_kind}});

  std::string payload;
  // dump() throws on text that is not valid UTF-8; the exception becomes an ordinary error, so the
  // caller can handle it like a failed statement.
  try {
    payload = op.payload.dump();
  } catch (const std::exception& e) {
    return std::unexpected(EnqueueError{EnqueueError::Db{e.what()}});
  }
  // The folder's UIDVALIDITY is copied into the row at this moment, so a later change in the
  // folder can be told from the value the operation was queued under. It is NULL when the folder
  // has none.
  auto insert = conn.prepare(
      "INSERT INTO mail_pending_ops (account_id, folder_id, message_id, op_kind, payload, source_uid_validity) "
      "VALUES (?, ?, ?, ?, ?, (SELECT uid_validity FROM folders WHERE id = ?)) RETURNING id");
  if (!insert) return db_error(insert.error());
  insert->bind_all(account_id, op.folder_id, op.message_id, std::string(op_kind_text(op.op_kind)), payload,
                   op.folder_id);
  auto inserted = insert->step();
  if (!inserted) return db_error(inserted.error());
  // Read before run() takes the statement further, since a column value belongs to the current row
  // only.
  const std::int64_t id = insert->column_int(0);
  auto done = insert->run();
  if (!done) return db_error(done.error());
  logging::info(kStoreTag, "[OpQueue] 적재 id={} kind={} account={} folder={} message={}", id, op_kind_text(op.op_kind),
            account_id, op.folder_id, opt_text(op.message_id));
  return id;
}

// The statement must be prepared and bound by the caller and yield the columns of kPendingSelect
// in that order.
std::vector<PendingOp> pending_from_rows(db::Statement& stmt, std::string* error) {
  std::vector<PendingOp> out;
  while (true) {
    auto row = stmt.step();
    // A failed step ends the loop but keeps the rows read so far, so the error text is the only
    // sign that the list is incomplete.
    if (!row) {
      if (error) *error = row.error().text();
      break;
    }
    if (!*row) break;
    const std::int64_t id = stmt.column_int(0);
    const std::string kind_text = stmt.column_text(4);
    auto kind = op_kind_from_text(kind_text);
    // A row of an unknown kind stays in the table and is passed over, so it does not keep the
    // account's other operations from being listed.
    if (!kind) {
      logging::debug(kStoreTag, "[OpQueue] 지원하지 않는 op_kind={} id={} — 건너뜀", kind_text, id);
      continue;
    }
    PendingOp op;
    op.id = id;
    op.account_id = stmt.column_text(1);
    op.folder_id = stmt.column_text(2);
    op.message_id = stmt.column_optional_text(3);
    op.op_kind = *kind;
    op.payload = stmt.column_text(5);
    op.attempts = stmt.column_int(6);
    op.source_uid_validity = stmt.column_optional_int(7);
    // julianday() gives NULL for a created_at it cannot parse; such a row counts as new.
    op.age_days = stmt.is_null(8) ? 0.0 : stmt.column_double(8);
    // Leased rows are listed as well, and the caller decides by this flag what to do with them.
    op.leased = stmt.column_int(9) != 0;
    out.push_back(std::move(op));
  }
  return out;
}

QueueResult<std::vector<PendingOp>> list_pending(db::pool::PoolHandle pool, std::string account_id) {
  auto body = [&](db::Connection& conn) -> Result<std::vector<PendingOp>> {
    auto stmt = conn.prepare(kPendingSelect);
    if (!stmt) return std::unexpected(stmt.error().text());
    stmt->bind_all(account_id);
    std::string error;
    auto ops = pending_from_rows(*stmt, &error);
    // The partial list is dropped, so half a queue is not taken for the whole.
    if (!error.empty()) return std::unexpected(error);
    return ops;
  };
  co_return co_await on_pool(pool, body);
}

QueueResult<bool> lease(db::pool::PoolHandle pool, std::int64_t op_id) {
  auto body = [&](db::Connection& conn) -> Result<bool> {
    // The test and the update are one statement, so of two callers racing for a row only one sees
    // a change count of 1. A lease taken at 12:00:00 still holds at 12:05:00 and can be replaced
    // from 12:05:01. False also comes back when the row no longer exists.
    auto changed = db::execute(conn,
                               "UPDATE mail_pending_ops SET lease_until = datetime('now', '+300 seconds') "
                               "WHERE id = ? AND (lease_until IS NULL OR lease_until < datetime('now'))",
                               op_id);
    if (!changed) return std::unexpected(changed.error().text());
    return *changed == 1;
  };
  co_return co_await on_pool(pool, body);
}

QueueResult<std::int64_t> free_leases_of_ended_runs(db::pool::PoolHandle pool) {
  auto body = [&](db::Connection& conn) -> Result<std::int64_t> {
    // Clears the leases of all accounts, running ones included, so it belongs before the first
    // drain of the process; later it would let an operation in progress be leased a second time.
    auto changed = db::execute(conn, "UPDATE mail_pending_ops SET lease_until = NULL WHERE lease_until IS NOT NULL");
    if (!changed) return std::unexpected(changed.error().text());
    return *changed;
  };
  co_return co_await on_pool(pool, body);
}

QueueResult<void> delete_op(db::pool::PoolHandle pool, std::int64_t op_id) {
  auto body = [&](db::Connection& conn) -> Result<void> {
    // A row that is already gone counts as deleted, so a repeated call succeeds.
    auto changed = db::execute(conn, "DELETE FROM mail_pending_ops WHERE id = ?", op_id);
    if (!changed) return std::unexpected(changed.error().text());
    return {};
  };
  co_return co_await on_pool(pool, body);
}

QueueResult<void> mark_transport(db::pool::PoolHandle pool, std::int64_t op_id, std::string error) {
  auto body = [&](db::Connection& conn) -> Result<void> {
    // attempts is left alone, in contrast to mark_rejected: a lost connection is recorded but not
    // counted as a refusal.
    auto changed = db::execute(conn,
                               "UPDATE mail_pending_ops SET last_attempt_at = datetime('now'), last_error = ?, "
                               "lease_until = NULL WHERE id = ?",
                               error, op_id);
    if (!changed) return std::unexpected(changed.error().text());
    return {};
  };
  co_return co_await on_pool(pool, body);
}

QueueResult<void> mark_append_transport(db::pool::PoolHandle pool, std::int64_t op_id, std::string payload,
                                        std::string error, AppendRetryMeta meta) {
  // The payload is parsed and checked before a connection is taken; if that fails, the row keeps
  // its old error and its lease.
  nlohmann::json value;
  try {
    value = json_input::parse_capped(payload);
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
  // Indexing an array or a scalar by key would throw, and a null would silently turn into an
  // object, so both are turned away first.
  if (!value.is_object()) co_return std::unexpected(std::string("append_sent payload 가 object 가 아님"));
  // The other keys come from the payload passed in, and the result replaces the stored one whole,
  // so the caller must pass the row's current payload. Without a retry time the key is set to
  // null, which also overwrites an earlier time.
  value["append_transport_failures"] = meta.append_transport_failures;
  value["append_retry_after"] =
      meta.append_retry_after ? nlohmann::json(*meta.append_retry_after) : nlohmann::json(nullptr);
  std::string text = value.dump();
  auto body = [&](db::Connection& conn) -> Result<void> {
    auto changed = db::execute(conn,
                               "UPDATE mail_pending_ops SET payload = ?, last_attempt_at = datetime('now'), "
                               "last_error = ?, lease_until = NULL WHERE id = ?",
                               text, error, op_id);
    if (!changed) return std::unexpected(changed.error().text());
    return {};
  };
  co_return co_await on_pool(pool, body);
}

QueueResult<std::int64_t> mark_rejected(db::pool::PoolHandle pool, std::int64_t op_id, std::string error) {
  auto body = [&](db::Connection& conn) -> Result<std::int64_t> {
    // Counting up and reading back are one statement, so the result is the count this very call
    // produced: a row at 2 returns 3, and the caller can hold that against its limit.
    auto stmt = conn.prepare(
        "UPDATE mail_pending_ops SET attempts = attempts + 1, last_attempt_at = datetime('now'), last_error = ?, "
        "lease_until = NULL WHERE id = ? RETURNING attempts");
    if (!stmt) return std::unexpected(stmt.error().text());
    stmt->bind_all(error, op_id);
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error().text());
    // A missing row is an error here, unlike in the other marks, since there is no count to
    // return.
    if (!*row) return std::unexpected("op 행 없음 id=" + std::to_string(op_id));
    const std::int64_t attempts = stmt->column_int(0);
    auto done = stmt->run();
    if (!done) return std::unexpected(done.error().text());
    return attempts;
  };
  co_return co_await on_pool(pool, body);
}

// Collects the message ids that have an append_sent operation queued on the folder, whether leased
// or not. Operations without a message are left out, and a message queued twice appears once. This
// overload runs on the caller's connection and so sees its uncommitted rows.
std::expected<std::set<std::string>, std::string> pending_trash_append_ids(db::Connection& conn,
                                                                          const std::string& account_id,
                                                                          const std::string& folder_id) {
  auto ids = db::query_texts(conn,
                             "SELECT message_id FROM mail_pending_ops WHERE account_id = ? AND folder_id = ? "
                             "AND op_kind = 'append_sent' AND message_id IS NOT NULL",
                             account_id, folder_id);
  if (!ids) return std::unexpected(ids.error().text());
  return std::set<std::string>(ids->begin(), ids->end());
}

QueueResult<std::set<std::string>> pending_trash_append_ids(db::pool::PoolHandle pool, std::string account_id,
                                                           std::string folder_id) {
  // Resolves to the overload above, on a pooled connection, which does not see what another
  // connection has yet to commit.
  auto body = [&](db::Connection& conn) { return pending_trash_append_ids(conn, account_id, folder_id); };
  co_return co_await on_pool(pool, body);
}

QueueResult<std::vector<DirtyBridge>> list_dirty_imap_bridges(db::pool::PoolHandle pool, std::string account_id) {
  auto body = [&](db::Connection& conn) -> Result<std::vector<DirtyBridge>> {
    // Picks messages whose flags are marked dirty and that can be addressed by UID: outside Gmail,
    // in a folder that is not local, with a positive UID. The order puts the rows of one folder
    // next to each other.
    auto stmt = conn.prepare(
        "SELECT b.message_id, b.folder_id, b.uid, b.is_read, b.is_flagged, f.uid_validity "
        "FROM message_bridge b JOIN messages m ON m.id = b.message_id JOIN folders f ON f.id = b.folder_id "
        "JOIN accounts a ON a.id = m.account_id "
        "WHERE m.account_id = ? AND a.provider <> 'gmail' AND f.is_local = 0 AND b.flags_dirty <> 0 "
        "AND b.uid IS NOT NULL AND b.uid > 0 ORDER BY b.folder_id, b.uid");
    if (!stmt) return std::unexpected(stmt.error().text());
    stmt->bind_all(account_id);
    std::vector<DirtyBridge> out;
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error().text());
      if (!*row) break;
      const std::int64_t uid = stmt->column_int(2);
      // IMAP UIDs have 32 bits. Without this test a stored 4294967296 would be narrowed to 0 by
      // the cast below.
      if (uid > std::numeric_limits<std::uint32_t>::max()) continue;
      out.push_back({stmt->column_text(0), stmt->column_text(1), static_cast<std::uint32_t>(uid),
                     stmt->column_int(3) != 0, stmt->column_int(4) != 0, stmt->column_optional_int(5)});
    }
    return out;
  };
  co_return co_await on_pool(pool, body);
}

QueueResult<bool> clear_gmail_flags_dirty_cas(db::pool::PoolHandle pool, std::string message_id, bool is_read,
                                              bool is_flagged) {
  auto body = [&](db::Connection& conn) -> Result<bool> {
    // The mark is cleared only while the flags still equal the ones passed in. If is_read was sent
    // as true and the message is set to unread meanwhile, the row no longer matches and stays
    // dirty for another round. There is no folder condition, so every matching row of the message
    // is cleared.
    auto changed = db::execute(conn,
                               "UPDATE message_bridge SET flags_dirty = 0 WHERE message_id = ? AND flags_dirty <> 0 "
                               "AND is_read = ? AND is_flagged = ?",
                               message_id, is_read, is_flagged);
    if (!changed) return std::unexpected(changed.error().text());
    // False means that no row was cleared, because the flags have changed or because none was
    // dirty.
    return *changed > 0;
  };
  co_return co_await on_pool(pool, body);
}

}  // namespace brimlet::mail::op_queue
