/*
 * Reads and changes rows of the `folders` table and the `message_bridge` rows that place messages
 * in folders. The coroutines take the pool and borrow a connection or open a transaction
 * themselves, while the synchronous helpers work on a connection the caller already holds.
 * Database errors travel back as text in std::expected, and a row that does not exist is kept
 * apart from a query that failed. Deleting a folder runs in a fixed order: its memberships, the
 * messages this leaves without one, the folder row, then the commit together with the search
 * clean-up.
 */
#include "mail/storage/folders.h"

#include <nlohmann/json.hpp>

#include "db/sqlite.h"
#include "imap_parser/parser.h"
#include "json_input/json_input.h"
#include "logging/log.h"
#include "mail/storage/bridges.h"
#include "mail/storage/common.h"

namespace brimlet::mail::storage {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::storage";

// An unknown id is a success holding an empty optional, so that callers can tell it from a failed
// query. get_folder passes that on as it is; load_existing turns it into an error.
std::expected<std::optional<Folder>, std::string> load_folder(db::Connection& conn, const std::string& id) {
  auto stmt = conn.prepare("SELECT * FROM folders WHERE id = ?");
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(id);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<Folder>();
  // The statement stands on its current row here, so the conversion has to happen before it is
  // stepped again or destroyed.
  return std::optional<Folder>(row_to_folder(*stmt));
}

// For ids that the caller has just read from the table: a row missing at this point is an error,
// not an ordinary answer.
std::expected<Folder, std::string> load_existing(db::Connection& conn, const std::string& id) {
  auto folder = load_folder(conn, id);
  if (!folder) return std::unexpected(folder.error());
  if (!*folder) return std::unexpected("query returned no rows");
  return std::move(**folder);
}

// The first column of the first row, with `a` and `b` bound in that order. The queries given to it
// use LIMIT 1 without ORDER BY, so when several folders share a role, which of them comes back is
// not defined.
std::expected<std::optional<std::string>, std::string> first_text(db::Connection& conn, std::string_view sql,
                                                                  const std::string& a, const std::string& b) {
  auto rows = db::query_texts(conn, sql, a, b);
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::optional<std::string>();
  return std::optional<std::string>(rows->front());
}

struct MoveItem {
  std::string message_id;
  // Empty when the payload holds a JSON null for it; revert_moved_bridge receives it in that form.
  std::optional<std::int64_t> original_uid;
};
struct MovePayload {
  std::vector<MoveItem> items;
  std::string target_folder_id;
};

// Strict on purpose of use: a missing key or a wrong type makes nlohmann throw, and the exception
// comes back as text, so an op is read whole or not at all. For example, items
// [{"message_id":"m1","original_uid":null,"header_message_id":null}] give one item without a UID,
// while leaving out "original_uid" altogether rejects the payload.
std::expected<MovePayload, std::string> parse_move_payload(const std::string& text) {
  try {
    auto parsed = json_input::parse(text);
    if (!parsed) return std::unexpected(parsed.error());
    const auto& j = *parsed;
    MovePayload p;
    // at() throws on an absent key, whereas operator[] on a const json object has undefined
    // behaviour there. The target path is read only to insist that it is present and a string; its
    // value is dropped.
    p.target_folder_id = j.at("target_folder_id").get<std::string>();
    (void)j.at("target_path").get<std::string>();
    for (const auto& item : j.at("items")) {
      MoveItem m;
      m.message_id = item.at("message_id").get<std::string>();
      // The key must be present even when its value is null.
      const auto& uid = item.at("original_uid");
      if (!uid.is_null()) m.original_uid = uid.get<std::int64_t>();
      (void)item.at("header_message_id");
      p.items.push_back(std::move(m));
    }
    return p;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

// Works in three steps: take a folder that has the role, give the role back to a local row that
// lost it, or insert a new row. The steps share one connection but no transaction, so another
// writer can come in between them; the insert is written to cope with that.
StoreResult<Folder> ensure_local_folder(db::pool::PoolHandle pool, std::string account_id, std::string role,
                                        std::string display_name) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto& c = conn->get();
  auto typed = first_text(c, "SELECT id FROM folders WHERE account_id = ? AND folder_type = ? LIMIT 1", account_id,
                          role);
  if (!typed) co_return std::unexpected(typed.error());
  // A server folder with this role is as good as a local one. The display name given by the caller
  // is then ignored.
  if (*typed) co_return load_existing(c, **typed);

  // The path is built from the role alone, so a local row can still be found after its name and
  // role have changed. Role "outbox" gives "__local__:outbox".
  const std::string path = "__local__:" + role;
  const std::string now = now_text();
  auto untyped = first_text(
      c, "SELECT id FROM folders WHERE account_id = ? AND full_path = ? AND is_local = 1 AND folder_type IS NULL LIMIT 1",
      account_id, path);
  if (!untyped) co_return std::unexpected(untyped.error());
  if (*untyped) {
    // The row is repaired in place and not replaced: its id stays the same, so the memberships
    // that refer to it stay valid.
    auto restored = db::execute(c, "UPDATE folders SET name = ?, folder_type = ?, updated_at = ? WHERE id = ?",
                                display_name, role, now, **untyped);
    if (!restored) co_return std::unexpected(restored.error().text());
    logging::warn(kTarget, "[로컬 폴더 복구] account={}, type={} — 서버 sync 가 덮어쓴 로컬 폴더를 원복 (name={})",
                  account_id, role, display_name);
    co_return load_existing(c, **untyped);
  }

  // A concurrent caller may insert the same row first: ignore the collision and answer with the row that won.
  const std::string id = new_id();
  auto inserted = db::execute(c,
                              "INSERT OR IGNORE INTO folders (id, account_id, name, full_path, folder_type, delimiter, "
                              "flags, is_local, total, unread, sync_state, created_at, updated_at) VALUES (?, ?, ?, ?, "
                              "?, NULL, NULL, 1, 0, 0, 'idle', ?, ?)",
                              id, account_id, display_name, path, role, now, now);
  if (!inserted) co_return std::unexpected(inserted.error().text());
  // The count of inserted rows tells the two cases apart: 1 means this call's row was stored, 0
  // that an existing row blocked it and `id` was never used.
  if (*inserted == 0) {
    // The role is part of the lookup, so a row at the same path counts as the concurrent caller's
    // only when it has the role asked for.
    auto stmt = c.prepare("SELECT * FROM folders WHERE account_id = ? AND full_path = ? AND folder_type = ?");
    if (!stmt) co_return std::unexpected(stmt.error().text());
    stmt->bind_all(account_id, path, role);
    auto row = stmt->step();
    if (!row) co_return std::unexpected(row.error().text());
    // A local row at this path with another role is a real conflict, reported as the database would.
    if (!*row) co_return std::unexpected("UNIQUE constraint failed: folders.account_id, folders.full_path");
    co_return row_to_folder(*stmt);
  }
  logging::info(kTarget, "[로컬 폴더 생성] account={}, type={}, name={}", account_id, role, display_name);
  // Assembled from the values just bound, which saves a second read. Fields not assigned here keep
  // the defaults of Folder, so a column added to the insert with another value needs its line here
  // as well.
  Folder f;
  f.id = id;
  f.account_id = account_id;
  f.name = display_name;
  f.full_path = path;
  f.folder_type = role;
  f.is_local = true;
  f.created_at = now;
  f.updated_at = now;
  co_return f;
}

// The conflict branch touches updated_at alone. It has to be an update, since SQLite's RETURNING
// gives no row for DO NOTHING, and the id of the existing row would then be unknown. Role,
// delimiter, flags and creation time are likewise taken from the row as stored, because a sync
// pass may have set them.
StoreResult<Folder> create_user_folder(db::pool::PoolHandle pool, std::string account_id, std::string name,
                                       std::string full_path, std::optional<std::string> delimiter) {
  // Through BEGIN IMMEDIATE, as every write: a background writer (a sync saving headers) lets it go first.
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return std::unexpected(tx.error().text());
  const std::string now = now_text();
  // The server made the folder before this row is written: a sync pass that listed it meanwhile has stored it
  // already, and that row is this folder.
  auto stmt = tx->conn().prepare(
      "INSERT INTO folders (id, account_id, name, full_path, folder_type, delimiter, flags, total, unread, created_at, "
      "updated_at) VALUES (?, ?, ?, ?, NULL, ?, '[]', 0, 0, ?, ?) ON CONFLICT(account_id, full_path) DO UPDATE SET "
      "updated_at = excluded.updated_at RETURNING id, folder_type, delimiter, flags, created_at");
  if (!stmt) co_return std::unexpected(stmt.error().text());
  // The new id and the creation time take effect only for a fresh insert; on a conflict the stored
  // ones remain and are read back below.
  stmt->bind_all(new_id(), account_id, name, full_path, delimiter, now, now);
  auto stepped = stmt->step();
  if (!stepped) co_return std::unexpected(stepped.error().text());
  if (!*stepped) co_return std::unexpected(std::string("query returned no rows"));
  Folder f;
  f.id = stmt->column_text(0);
  f.folder_type = stmt->column_optional_text(1);
  f.delimiter = stmt->column_optional_text(2);
  f.flags = stmt->column_text(3);
  f.created_at = stmt->column_text(4);
  f.updated_at = now;
  f.account_id = std::move(account_id);
  f.name = std::move(name);
  f.full_path = std::move(full_path);
  // Runs the statement to its end after the columns have been read. SQLite refuses a COMMIT while
  // a writing statement is still in progress.
  auto finished = stmt->run();
  if (!finished) co_return std::unexpected(finished.error().text());
  auto committed = tx->commit();
  if (!committed) co_return std::unexpected(committed.error().text());
  co_return f;
}

// Rewrites the folder's own row first, then the paths below it, and last the names of the rows
// below it, which are derived from the new paths. The old path must be read before any of this,
// since it is what the descendants are found by.
StoreResult<void> move_folder_db(db::pool::PoolHandle pool, std::string folder_id, std::string new_path,
                                 std::string delimiter) {
  std::string old_path, account_id;
  {
    // The block hands the connection back before the transaction asks the pool for one, so the
    // call does not hold two at a time.
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(conn.error().text());
    auto stmt = conn->get().prepare("SELECT full_path, account_id FROM folders WHERE id = ?");
    if (!stmt) co_return std::unexpected(stmt.error().text());
    stmt->bind_all(folder_id);
    auto row = stmt->step();
    if (!row) co_return std::unexpected(row.error().text());
    if (!*row) co_return std::unexpected("error.mail.not_found");
    old_path = stmt->column_text(0);
    account_id = stmt->column_text(1);
  }
  auto tx = co_await db::pool::begin_deferred(pool);
  if (!tx) co_return std::unexpected(tx.error().text());
  auto& c = tx->conn();
  const std::string now = now_text();
  // The decoder is given the whole new path in IMAP's modified UTF-7, not just its last segment.
  // The descendants' names are made in the same way further down.
  auto self = db::execute(c, "UPDATE folders SET full_path = ?, name = ?, updated_at = ? WHERE id = ?", new_path,
                          imap_parser::decode_utf7_imap(new_path), now, folder_id);
  if (!self) co_return std::unexpected(self.error().text());
  // Prefixes are compared as text, never as LIKE patterns, so "_", "%" and escape characters in paths are
  // ordinary characters; positions count characters, as substr and length do.
  const std::string old_prefix = old_path + delimiter;
  // The delimiter belongs to both prefixes, so that a sibling with a similar name is left out:
  // moving "A/B" looks for "A/B/", which "A/Bc" does not start with.
  const std::string new_prefix = new_path + delimiter;
  // Moving "A/B" to "C/B" with "/" turns "A/B/x" into "C/B/" followed by substr("A/B/x", 5), which
  // is "C/B/x". The account condition matters because other accounts may use the same paths.
  auto subtree = db::execute(c,
                             "UPDATE folders SET full_path = ? || substr(full_path, length(?) + 1), updated_at = ? "
                             "WHERE account_id = ? AND full_path <> ? AND substr(full_path, 1, length(?)) = ?",
                             new_prefix, old_prefix, now, account_id, old_path, old_prefix, old_prefix);
  if (!subtree) co_return std::unexpected(subtree.error().text());
  // Decoding happens in C++ and not in SQL, so the rows are read back by their new prefix and
  // named one at a time. They are gathered first, which keeps the updates from changing the table
  // under a running select. A row that was already below the new prefix is picked up too and named
  // from its own path.
  std::vector<std::pair<std::string, std::string>> renamed;
  {
    auto stmt = c.prepare(
        "SELECT id, full_path FROM folders WHERE account_id = ? AND id <> ? AND substr(full_path, 1, length(?)) = ?");
    if (!stmt) co_return std::unexpected(stmt.error().text());
    stmt->bind_all(account_id, folder_id, new_prefix, new_prefix);
    while (true) {
      auto row = stmt->step();
      if (!row) co_return std::unexpected(row.error().text());
      if (!*row) break;
      renamed.emplace_back(stmt->column_text(0), stmt->column_text(1));
    }
  }
  for (const auto& [id, path] : renamed) {
    auto named = db::execute(c, "UPDATE folders SET name = ?, updated_at = ? WHERE id = ?",
                             imap_parser::decode_utf7_imap(path), now, id);
    if (!named) co_return std::unexpected(named.error().text());
  }
  if (auto committed = tx->commit(); !committed) co_return std::unexpected(committed.error().text());
  co_return std::expected<void, std::string>{};
}

// Stores the name as given, without decoding the path, and leaves the paths of descendants alone;
// move_folder_db is the one that handles a subtree.
StoreResult<void> rename_folder_db(db::pool::PoolHandle pool, std::string folder_id, std::string name,
                                   std::string full_path) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto done = db::execute(conn->get(), "UPDATE folders SET name = ?, full_path = ?, updated_at = ? WHERE id = ?", name,
                          full_path, now_text(), folder_id);
  if (!done) co_return std::unexpected(done.error().text());
  // No row changed means that no folder has this id.
  if (*done == 0) co_return std::unexpected("error.mail.not_found");
  co_return std::expected<void, std::string>{};
}

// Reads the matching ops, undoes the items of each, then deletes the op. These steps are not one
// transaction: what has been undone stays undone if a later step fails. Only a failure to read the
// queue fails the call, so success does not mean that the queue is free of moves into this folder.
StoreResult<void> revert_pending_moves_into_folder(db::pool::PoolHandle pool, std::string folder_id,
                                                   std::string folder_path) {
  struct Op {
    std::int64_t id;
    std::string source_folder;
    std::string payload;
    std::optional<std::int64_t> source_uid_validity;
  };
  std::vector<Op> ops;
  {
    // The list is read completely and the connection returned before the rollbacks start, as these
    // take the pool and need connections of their own.
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(conn.error().text());
    auto stmt = conn->get().prepare(
        "SELECT id, folder_id, payload, source_uid_validity FROM mail_pending_ops WHERE op_kind = 'move' AND "
        "json_extract(payload, '$.target_folder_id') = ?");
    if (!stmt) co_return std::unexpected(stmt.error().text());
    stmt->bind_all(folder_id);
    while (true) {
      auto row = stmt->step();
      if (!row) co_return std::unexpected(row.error().text());
      if (!*row) break;
      ops.push_back({stmt->column_int(0), stmt->column_text(1), stmt->column_text(2), stmt->column_optional_int(3)});
    }
  }
  if (ops.empty()) co_return std::expected<void, std::string>{};
  std::size_t restored = 0, deleted = 0;
  for (const auto& op : ops) {
    auto payload = parse_move_payload(op.payload);
    // An op that cannot be read stays queued, and the remaining ones are still handled.
    if (!payload) {
      logging::warn(kTarget, "[폴더 제거] MOVE payload 파싱 실패 op={}: {}", op.id, payload.error());
      continue;
    }
    // Kept per op: a single failed item preserves the whole op, including the items already
    // undone, but the other items are still tried. A success that carries false counts as done
    // without adding to the restored bridges.
    bool clean = true;
    for (const auto& item : payload->items) {
      auto undone = co_await revert_moved_bridge(pool, item.message_id, op.source_folder, payload->target_folder_id,
                                                 item.original_uid, op.source_uid_validity);
      if (!undone) {
        clean = false;
        logging::warn(kTarget, "[폴더 제거] bridge 롤백 실패 msg={} op={}: {}", item.message_id, op.id, undone.error());
      } else if (*undone) {
        ++restored;
      }
    }
    if (!clean) {
      logging::warn(kTarget, "[폴더 제거] 보상 실패 항목 있음 — pending op 보존 op={}", op.id);
      continue;
    }
    // A failed acquire is turned into the result type of the delete, so that one branch below logs
    // both kinds of failure.
    auto conn = co_await pool->acquire();
    auto removed = conn ? db::execute(conn->get(), "DELETE FROM mail_pending_ops WHERE id = ?", op.id)
                        : db::DbResult<std::int64_t>(std::unexpected(conn.error()));
    if (removed) ++deleted;
    else logging::warn(kTarget, "[폴더 제거] pending op 삭제 실패 op={}: {}", op.id, removed.error().text());
  }
  // The first number is of all ops found, also those skipped above; the last two count the bridges
  // actually restored and the ops actually deleted.
  logging::info(kTarget, "[폴더 제거] pending move op {}건 롤백 path={} (bridge {}건 복구, op {}건 삭제)", ops.size(),
                folder_path, restored, deleted);
  co_return std::expected<void, std::string>{};
}

// Take three bridges: UID 5 of an ordinary message, UID 7 of an unsent draft, and one without UID.
// With keep_unsent_drafts the 7 is cleared first, the suffix then limits the purge to rows that
// still have a UID, and only the first goes: bridges_deleted is 1. Without it all three go.
std::expected<PurgeOutcome, std::string> purge_folder_bridges(db::Connection& conn, const std::string& folder_id,
                                                              bool keep_unsent_drafts) {
  std::string suffix;
  if (keep_unsent_drafts) {
    auto kept = db::execute(conn, "UPDATE message_bridge SET uid = NULL WHERE folder_id = ? AND uid IS NOT NULL AND " +
                                      std::string(kUnsentLocalDraft), folder_id);
    if (!kept) return fail(kept.error());
    suffix = " AND uid IS NOT NULL";
  }
  // Has to be read before the delete, since afterwards nothing tells which messages were in the
  // folder. Both statements share the suffix, so the candidates are exactly the messages that lose
  // a bridge.
  auto candidates = db::query_texts(conn, "SELECT DISTINCT message_id FROM message_bridge WHERE folder_id = ?" + suffix,
                                    folder_id);
  if (!candidates) return fail(candidates.error());
  auto removed = db::execute(conn, "DELETE FROM message_bridge WHERE folder_id = ?" + suffix, folder_id);
  if (!removed) return fail(removed.error());
  // Only after the delete does a message without any other folder show as an orphan. The ids
  // removed are passed up, because the caller still has their search rows to clear.
  auto orphans = delete_orphans_among(conn, *candidates);
  if (!orphans) return std::unexpected(orphans.error());
  return PurgeOutcome{std::move(*orphans), *removed};
}

// Purges without keeping anything, so unsent drafts lose their place in the folder too. An unknown
// id removes nothing and still succeeds.
StoreResult<void> delete_folder_db(db::pool::PoolHandle pool, std::string folder_id) {
  auto tx = co_await storage::begin_immediate(pool);
  if (!tx) co_return std::unexpected(tx.error());
  auto purged = purge_folder_bridges(tx->conn(), folder_id, false);
  if (!purged) co_return std::unexpected(purged.error());
  auto removed = db::execute(tx->conn(), "DELETE FROM folders WHERE id = ?", folder_id);
  if (!removed) co_return std::unexpected(removed.error().text());
  // The transaction is handed over here and must not be used afterwards. An error returned earlier
  // leaves it uncommitted.
  auto committed = co_await commit_with_fts_cleanup(std::move(*tx), pool, std::move(purged->deleted_message_ids));
  co_return committed;
}

StoreResult<std::vector<Folder>> list_folders(db::pool::PoolHandle pool, std::string account_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  // The CASE has no ELSE, so for other server folders the count is NULL and display_total stays
  // empty.
  auto stmt = conn->get().prepare(
      "SELECT f.*, CASE WHEN f.is_local = 1 OR (f.folder_type = 'drafts' AND f.fully_fetched = 1) THEN (SELECT "
      "COUNT(*) FROM message_bridge mb WHERE mb.folder_id = f.id) END AS display_total FROM folders f WHERE "
      "f.account_id = ? ORDER BY f.name");
  if (!stmt) co_return std::unexpected(stmt.error().text());
  stmt->bind_all(account_id);
  std::vector<Folder> out;
  while (true) {
    auto row = stmt->step();
    if (!row) co_return std::unexpected(row.error().text());
    if (!*row) break;
    auto folder = row_to_folder(*stmt);
    // The count is selected after f.*, which makes it the last column however many columns the
    // table has.
    auto last = stmt->column_count() - 1;
    folder.display_total = stmt->column_optional_int(last);
    // A local folder has no server count; its rows are its total.
    if (folder.is_local && folder.display_total) folder.total = *folder.display_total;
    out.push_back(std::move(folder));
  }
  co_return out;
}

StoreResult<std::optional<Folder>> get_folder(db::pool::PoolHandle pool, std::string folder_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  co_return load_folder(conn->get(), folder_id);
}

// The same lookup as the first step of ensure_local_folder, but a missing role gives an empty
// optional and creates nothing.
StoreResult<std::optional<std::string>> get_folder_id_by_type(db::pool::PoolHandle pool, std::string account_id,
                                                              std::string role) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  co_return first_text(conn->get(), "SELECT id FROM folders WHERE account_id = ? AND folder_type = ? LIMIT 1",
                       account_id, role);
}

}  // namespace brimlet::mail::storage
