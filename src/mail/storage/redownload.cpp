/*
 * Replaces a message's stored body, attachments, header columns and search text with freshly
 * parsed content, provided a guard on the message still holds. The guard check and all the writes
 * share one immediate transaction, and the helpers take its connection and leave the commit to the
 * caller. The remaining two functions are plain reads that tell whether a message sits in a folder
 * with no server copy and which recorded file paths lie in its attachment directory.
 */
#include "mail/storage/redownload.h"

#include <optional>

#include "ascii/ascii.h"
#include "db/sqlite.h"
#include "mail/search/index.h"
#include "mail/storage/bridges.h"
#include "mail/storage/common.h"

namespace brimlet::mail::storage::redownload {
namespace {

using Failure = std::unexpected<std::string>;

// What must be carried across the delete: the identity of an old attachment, the two fields it is
// matched on, and where it was saved.
struct OldRow {
  std::string id;
  std::optional<std::string> part_id, filename, saved_path;
};

std::expected<std::vector<OldRow>, std::string> old_rows(db::Connection& conn, const std::string& message_id) {
  auto stmt = conn.prepare("SELECT id, part_id, filename, saved_path FROM attachments WHERE message_id = ?");
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(message_id);
  std::vector<OldRow> rows;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    rows.push_back({stmt->column_text(0), stmt->column_optional_text(1), stmt->column_optional_text(2),
                    stmt->column_optional_text(3)});
  }
  return rows;
}

// An attachment that kept its position and file name keeps its id, so links the UI holds and the file the user
// saved stay valid; anything else is a new attachment.
std::expected<void, std::string> rewrite_attachments(db::Connection& conn, const std::string& message_id,
                                                     const Replacement& r) {
  // The old rows must be read before the delete, since their ids and saved paths exist nowhere
  // else afterwards.
  auto old = old_rows(conn, message_id);
  if (!old) return std::unexpected(old.error());
  if (auto done = db::execute(conn, "DELETE FROM attachments WHERE message_id = ?", message_id); !done)
    return fail(done.error());
  for (std::size_t k = 0; k < r.attachments.size(); ++k) {
    const auto& a = r.attachments[k];
    // Positions count from 1, so the first attachment gets part id "1".
    const std::string part_id = std::to_string(k + 1);
    const OldRow* lent = nullptr;
    // Both position and name must agree. If "a.pdf" was part 2 and is again second, it keeps its
    // id; if it is now first, it gets a new one. Two absent file names compare equal, but a NULL
    // part id matches nothing. Since positions are unique in the new list, one position cannot
    // lend its rows to two attachments.
    for (const auto& o : *old)
      if (o.part_id == part_id && o.filename == a.filename) {
        lent = &o;
        break;
      }
    // local_path is a literal NULL, not a placeholder, so the parameter after method (9) is
    // content (10). Any earlier cache path is dropped, even for an attachment that keeps its id.
    auto stmt = conn.prepare(
        "INSERT INTO attachments (id, message_id, filename, mime_type, size, part_id, content_id, is_inline, method, "
        "local_path, content, fetched, saved_path, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, ?, ?, ?, ?)");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, lent ? lent->id : new_id()).bind(2, message_id).bind(3, a.filename).bind(4, a.mime_type);
    // An unknown size is stored as NULL rather than 0.
    if (a.size) stmt->bind(5, *a.size);
    else stmt->bind(5, db::Null{});
    stmt->bind(6, part_id).bind(7, normalize_content_id(a.content_id)).bind(8, a.is_inline).bind(9, a.method);
    if (a.content) stmt->bind(10, db::Blob{*a.content});
    else stmt->bind(10, db::Null{});
    // fetched follows the presence of content, not its length, so a zero-byte attachment still
    // counts as fetched.
    stmt->bind(11, a.content.has_value());
    stmt->bind(12, lent ? lent->saved_path : std::nullopt).bind(13, r.now);
    if (auto done = stmt->run(); !done) return fail(done.error());
  }
  return {};
}

// False covers both a guard that no longer holds and a message that no longer exists, as neither
// returns a row. The guard's SQL is placed beside the alias `m`.
std::expected<bool, std::string> guard_holds(db::Connection& conn, const std::string& message_id,
                                             const ServerWriteGuard& guard) {
  auto stmt = conn.prepare("SELECT 1 FROM messages m WHERE m.id = ? AND " + server_write_guard_sql(guard));
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, message_id);
  // Parameter 1 is the message id, so the guard's own values start at 2.
  bind_server_write_guard(*stmt, 2, guard);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  return *row;
}

// The steps are not atomic by themselves; a failure midway leaves earlier writes pending in the
// caller's transaction, which must then not be committed.
std::expected<void, std::string> write_all(db::Connection& conn, const std::string& message_id,
                                           const Replacement& r) {
  {
    // OR REPLACE deletes a row that conflicts on a unique key before inserting, so the body takes
    // the new body_id instead of updating in place.
    auto stmt = conn.prepare(
        "INSERT OR REPLACE INTO message_bodies (id, message_id, html, text, is_loaded, cid_resolved, created_at) "
        "VALUES (?, ?, ?, ?, 1, 0, ?)");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, r.body_id).bind(2, message_id).bind(3, r.html).bind(4, r.text).bind(5, r.now);
    if (auto done = stmt->run(); !done) return fail(done.error());
  }
  if (auto done = rewrite_attachments(conn, message_id, r); !done) return done;
  {
    // Only columns derived from the downloaded content are set. Thread, date, flags and sync
    // status keep their stored values.
    auto stmt = conn.prepare(
        "UPDATE messages SET subject = ?, from_addr = ?, from_name = ?, to_addr = ?, cc_addr = ?, bcc_addr = ?, "
        "reply_to = ?, preview = ?, has_attachments = ?, invite_type = ?, priority = ?, auth_results = ?, size = ?, "
        "body_fetched = 1, updated_at = ? WHERE id = ?");
    if (!stmt) return fail(stmt.error());
    stmt->bind(1, r.subject).bind(2, r.from_addr).bind(3, r.from_name).bind(4, r.to_addr).bind(5, r.cc_addr);
    stmt->bind(6, r.bcc_addr).bind(7, r.reply_to).bind(8, r.preview).bind(9, r.has_attachments);
    stmt->bind(10, r.invite_type).bind(11, r.priority).bind(12, r.auth_results).bind(13, r.size).bind(14, r.now);
    stmt->bind(15, message_id);
    if (auto done = stmt->run(); !done) return fail(done.error());
  }
  // The index receives the plain text body, not the HTML.
  search::Content content{r.subject, r.from_addr, r.to_addr, r.cc_addr, r.bcc_addr, r.text};
  if (auto indexed = search::insert_fts_content_in_conn(conn, message_id, content); !indexed)
    return fail(indexed.error());
  return {};
}

}  // namespace

asio::awaitable<std::expected<ReplaceOutcome, std::string>> replace_from_raw(db::pool::PoolHandle pool,
                                                                            std::string message_id,
                                                                            Replacement replacement,
                                                                            ServerWriteGuard guard) {
  // An immediate transaction takes SQLite's write lock at the start, so no other connection can
  // change the message between the guard check and the writes.
  auto tx = co_await storage::begin_immediate(pool);
  if (!tx) co_return std::unexpected(tx.error());
  auto holds = guard_holds(tx->conn(), message_id, guard);
  if (!holds) co_return std::unexpected(holds.error());
  // A failed guard is a normal outcome, reported as skipped and not as an error, with nothing
  // written.
  if (!*holds) {
    tx->rollback();
    co_return ReplaceOutcome(BodySkipped{"state_handle_or_token"});
  }
  if (auto written = write_all(tx->conn(), message_id, replacement); !written)
    co_return std::unexpected(written.error());
  if (auto committed = tx->commit(); !committed) co_return std::unexpected(committed.error().text());
  co_return ReplaceOutcome(BodyWritten{replacement.body_id});
}

asio::awaitable<std::expected<bool, std::string>> in_folder_without_server_copy(db::pool::PoolHandle pool,
                                                                               std::string message_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  // Yields one row or none, so a non-empty result is the answer. One matching folder is enough,
  // even if the message is also in others.
  auto found = db::query_texts(conn->get(),
                               "SELECT 1 WHERE EXISTS (SELECT 1 FROM message_bridge mb JOIN folders f ON f.id = "
                               "mb.folder_id WHERE mb.message_id = ? AND (f.folder_type IN ('drafts', 'outbox') OR "
                               "f.is_local = 1))",
                               message_id);
  if (!found) co_return std::unexpected(found.error().text());
  co_return !found->empty();
}

// Searches the attachment rows of every message, not just this one, because another message's row
// may point into this message's directory.
asio::awaitable<std::expected<std::vector<std::string>, std::string>> paths_into_cache_of(db::pool::PoolHandle pool,
                                                                                         std::string message_id) {
  // SQLite's built-in lower() folds ASCII letters only, so the id is folded the same way to keep
  // both sides comparable.
  const std::string lowered = ascii::lower(message_id);
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  // instr, not LIKE: a message id holding '%' or '_' must not widen the match.
  auto paths = db::query_texts(conn->get(),
                               "SELECT local_path FROM attachments WHERE local_path IS NOT NULL AND "
                               "instr(replace(lower(local_path), '\\', '/'), ?) > 0",
                               "/attachments/" + lowered + "/");
  if (!paths) co_return std::unexpected(paths.error().text());
  co_return std::move(*paths);
}

}  // namespace brimlet::mail::storage::redownload
