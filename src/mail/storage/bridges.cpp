/*
 * Keeps messages and their folder memberships (rows of message_bridge, "bridges" below) consistent
 * while mail is moved or deleted. Functions that take a connection work inside the caller's
 * transaction, while the awaitable ones open their own through begin_immediate and finish it
 * themselves. A move first writes a target bridge without a UID, and revert_moved_bridge later
 * takes back only a bridge that still has none. Ids of deleted messages flow into
 * commit_with_fts_cleanup, which touches the search index and the disk after the commit. The one
 * shared state is the installed directory remover, guarded by its own mutex.
 */
#include "mail/storage/bridges.h"
#include "mail/storage/common.h"

#include <mutex>

#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/search/index.h"

namespace brimlet::mail::storage {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::storage";
// Ids per statement, to keep the number of bound parameters within SQLite's limit: 1,200
// candidates run as 500, 500 and 200.
constexpr std::size_t kChunk = 500;

// A function-local static is built on first use, so a remover can be installed even while other
// globals are still being initialised.
std::mutex& remover_lock() {
  static std::mutex m;
  return m;
}
AttachmentDirRemover& remover() {
  static AttachmentDirRemover r;
  return r;
}

std::string compact_placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}


// Only the presence of a first row counts; the selected column is never read, so a NULL there
// still means true.
std::expected<bool, std::string> exists(db::Connection& conn, std::string_view sql, const std::string& a,
                                        const std::string& b) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(stmt.error());
  stmt->bind_all(a, b);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  return *row;
}

// What revert_moved_bridge must know about another row of the same mail in the source folder
// before it lets that row replace the moved one.
struct ReimportedCopy {
  std::string id;
  bool has_uid = false;
  std::string status;
};

}  // namespace

void set_attachment_dir_remover(AttachmentDirRemover r) {
  std::lock_guard lock(remover_lock());
  remover() = std::move(r);
}

void remove_attachment_dirs(const std::vector<std::string>& message_ids) {
  AttachmentDirRemover r;
  {
    // The lock covers the copy only. The call below runs without it, so slow disk work blocks
    // nobody and a remover may itself install another one without deadlock.
    std::lock_guard lock(remover_lock());
    r = remover();
  }
  if (r) r(message_ids);
}

asio::awaitable<std::expected<db::pool::Transaction, std::string>> begin_immediate(db::pool::PoolHandle pool) {
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return std::unexpected(tx.error().text());
  co_return std::move(*tx);
}

asio::awaitable<std::expected<void, std::string>> commit_with_fts_cleanup(db::pool::Transaction tx,
                                                                          db::pool::PoolHandle pool,
                                                                          std::vector<std::string> deleted_ids) {
  // The commit comes first: if it fails, the messages still exist and must keep their search
  // entries and attachments.
  if (auto committed = tx.commit(); !committed) co_return std::unexpected(committed.error().text());
  // One failed id does not stop the others, and the attachment directories go regardless, since
  // the rows are already deleted for good.
  for (const auto& id : deleted_ids) {
    auto done = co_await search::delete_fts_content(pool, id);
    if (!done) logging::error(kTarget, "FTS 정리 실패 msg_id={}: {}", id, done.error());
  }
  if (!deleted_ids.empty()) remove_attachment_dirs(deleted_ids);
  co_return std::expected<void, std::string>{};
}

// Select and delete must share the caller's transaction, or a bridge added in between would be
// lost with its message. Pass the returned ids to commit_with_fts_cleanup. A candidate repeated
// within one chunk is returned once, but one repeated across two chunks is returned twice, because
// the deletes start after all selects.
std::expected<std::vector<std::string>, std::string> delete_orphans_among(db::Connection& conn,
                                                                          const std::vector<std::string>& candidates) {
  std::vector<std::string> orphans;
  for (std::size_t start = 0; start < candidates.size(); start += kChunk) {
    auto end = std::min(candidates.size(), start + kChunk);
    auto stmt = conn.prepare("SELECT id FROM messages WHERE id IN (" + compact_placeholders(end - start) +
                             ") AND NOT EXISTS (SELECT 1 FROM message_bridge b WHERE b.message_id = messages.id)");
    if (!stmt) return fail(stmt.error());
    // Parameters count from 1 in each chunk: in the second one, i = 500 binds to 1.
    for (auto i = start; i < end; ++i) stmt->bind(static_cast<int>(i - start + 1), candidates[i]);
    while (true) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      orphans.push_back(stmt->column_text(0));
    }
  }
  for (std::size_t start = 0; start < orphans.size(); start += kChunk) {
    auto end = std::min(orphans.size(), start + kChunk);
    auto stmt = conn.prepare("DELETE FROM messages WHERE id IN (" + compact_placeholders(end - start) + ")");
    if (!stmt) return fail(stmt.error());
    for (auto i = start; i < end; ++i) stmt->bind(static_cast<int>(i - start + 1), orphans[i]);
    if (auto done = stmt->run(); !done) return fail(done.error());
  }
  return orphans;
}

// An id that matches no row still succeeds, as the row count is not looked at. Search entries and
// attachments stay until the caller commits through commit_with_fts_cleanup.
std::expected<void, std::string> hard_delete_message_in_tx(db::Connection& conn, const std::string& message_id) {
  if (auto done = db::execute(conn, "DELETE FROM messages WHERE id = ?", message_id); !done) return fail(done.error());
  return {};
}

std::expected<bool, std::string> upsert_bridge_from_in_tx(db::Connection& conn, const std::string& message_id,
                                                          const std::string& source_folder_id,
                                                          const std::string& target_folder_id, bool keep_source) {
  auto existed = exists(conn, "SELECT message_id FROM message_bridge WHERE message_id = ? AND folder_id = ?",
                        message_id, target_folder_id);
  if (!existed) return existed;
  // Moving a message into the folder it is in would delete its only bridge below, and with it the message.
  if (source_folder_id == target_folder_id) return *existed;
  // A bridge the target already has is left untouched, with its own UID and flags; the source's
  // flags are not merged into it.
  if (!*existed) {
    auto copy = db::execute(conn,
                            "INSERT INTO message_bridge (message_id, folder_id, uid, flags, is_read, is_flagged, "
                            "is_answered, is_draft, is_deleted, flags_dirty) SELECT message_id, ?, NULL, flags, "
                            "is_read, is_flagged, is_answered, is_draft, is_deleted, flags_dirty FROM message_bridge "
                            "WHERE message_id = ? AND folder_id = ?",
                            target_folder_id, message_id, source_folder_id);
    if (!copy) return fail(copy.error());
    // Zero copied rows means there was no source bridge to read flags from. The message still gets
    // its place in the target, with the table's defaults for the flags.
    if (*copy == 0) {
      logging::warn(kTarget, "[MOVE] source bridge 없음 — 플래그 승계 없이 bridge 생성 msg={} from={}", message_id,
                    source_folder_id);
      auto bare = db::execute(conn, "INSERT INTO message_bridge (message_id, folder_id, uid) VALUES (?, ?, NULL)",
                              message_id, target_folder_id);
      if (!bare) return fail(bare.error());
    }
  }
  // Must come after the copy, which reads the flags from this very row.
  if (!keep_source) {
    auto removed = db::execute(conn, "DELETE FROM message_bridge WHERE message_id = ? AND folder_id = ?", message_id,
                               source_folder_id);
    if (!removed) return fail(removed.error());
  }
  return *existed;
}

// m is the message, s the source folder and t the target. There are three ways out: restore the
// source bridge with its old UID, restore it without one, or drop the target bridge because the
// source folder already holds a fresh copy.
asio::awaitable<std::expected<bool, std::string>> revert_moved_bridge(db::pool::PoolHandle pool,
                                                                      std::string m, std::string s, std::string t,
                                                                      std::optional<std::int64_t> source_uid,
                                                                      std::optional<std::int64_t> recorded_validity) {
  auto tx = co_await storage::begin_immediate(pool);
  if (!tx) co_return std::unexpected(tx.error());
  auto& conn = tx->conn();
  // The undo applies only while the target bridge has no UID. Once one is recorded, or the bridge
  // is gone, nothing is changed and the answer is false.
  auto placeholder =
      exists(conn, "SELECT 1 FROM message_bridge WHERE message_id = ? AND folder_id = ? AND uid IS NULL", m, t);
  if (!placeholder) co_return std::unexpected(placeholder.error());
  if (!*placeholder) {
    tx->rollback();
    co_return false;
  }
  auto validity = db::query_int(conn, "SELECT uid_validity FROM folders WHERE id = ?", s);
  if (!validity) co_return std::unexpected(validity.error().text());
  std::optional<std::int64_t> restore_uid;
  // An IMAP UID means something only under the UIDVALIDITY it was seen with. Recorded 7 and folder
  // still at 7: UID 42 is reused. Folder now at 8, or any of the three values missing: the old UID
  // is dropped and a re-imported copy is looked for.
  if (recorded_validity && *validity && **validity == *recorded_validity && source_uid) {
    restore_uid = source_uid;
  } else {
    // Finds other rows of the same account with the same Message-ID in the source folder. Drafts
    // and blank Message-IDs are left out, as they don't identify a mail, and a target bridge with
    // flags_dirty set gives no match, so its pending flag changes are not thrown away with it.
    auto stmt = conn.prepare(
        "SELECT m2.id, mb2.uid, m2.sync_status FROM messages m JOIN message_bridge mb ON mb.message_id = m.id AND "
        "mb.folder_id = ? AND mb.flags_dirty = 0 JOIN messages m2 ON m2.account_id = m.account_id AND m2.message_id "
        "= m.message_id AND m2.id <> m.id JOIN message_bridge mb2 ON mb2.message_id = m2.id AND mb2.folder_id = ? "
        "WHERE m.id = ? AND m.sync_status <> 'draft' AND TRIM(COALESCE(m.message_id, '')) <> ''");
    if (!stmt) co_return std::unexpected(stmt.error().text());
    stmt->bind_all(t, s, m);
    std::vector<ReimportedCopy> copies;
    while (true) {
      auto row = stmt->step();
      if (!row) co_return std::unexpected(row.error().text());
      if (!*row) break;
      ReimportedCopy copy{stmt->column_text(0), !stmt->is_null(1), stmt->column_text(2)};
      copies.push_back(std::move(copy));
    }
    // Finalises the SELECT before the deletes, and before the transaction that owns its connection
    // is moved away.
    stmt = db::Statement();
    // Only a single, synced copy with a UID may stand in for the moved row. With two or more
    // matches the choice would be a guess, so the code falls through and restores the bridge
    // without a UID.
    if (copies.size() == 1 && copies[0].has_uid && copies[0].status == "synced") {
      auto removed = db::execute(conn, "DELETE FROM message_bridge WHERE message_id = ? AND folder_id = ?", m, t);
      if (!removed) co_return std::unexpected(removed.error().text());
      // The message may still be in a third folder. It is then no orphan, the list stays empty and
      // the call below merely commits.
      auto orphans = delete_orphans_among(conn, {m});
      if (!orphans) co_return std::unexpected(orphans.error());
      auto committed = co_await commit_with_fts_cleanup(std::move(*tx), pool, std::move(*orphans));
      if (!committed) co_return std::unexpected(committed.error());
      logging::info(kTarget, "[MOVE-REVERT] 원래 폴더에 재import 된 사본 존재 — 대상 bridge 만 제거 msg={} copy={} to={}",
                    m, copies[0].id, t);
      co_return true;
    }
  }
  auto restore = conn.prepare(
      "INSERT OR IGNORE INTO message_bridge (message_id, folder_id, uid, flags, is_read, is_flagged, is_answered, "
      "is_draft, is_deleted, flags_dirty) SELECT message_id, ?, ?, flags, is_read, is_flagged, is_answered, "
      "is_draft, is_deleted, flags_dirty FROM message_bridge WHERE message_id = ? AND folder_id = ?");
  if (!restore) co_return std::unexpected(restore.error().text());
  restore->bind(1, s);
  // A NULL UID puts the message back in the source folder without claiming a server identity that
  // can't be proven.
  if (restore_uid) restore->bind(2, *restore_uid);
  else restore->bind(2, db::Null{});
  restore->bind(3, m).bind(4, t);
  auto inserted = restore->run();
  if (!inserted) co_return std::unexpected(inserted.error().text());
  restore = db::Statement();
  // OR IGNORE reports zero rows both when a source bridge already exists and when the insert was
  // refused, so the lookup below tells the two apart.
  bool in_source = *inserted > 0;
  if (!in_source) {
    auto found = exists(conn, "SELECT 1 FROM message_bridge WHERE message_id = ? AND folder_id = ?", m, s);
    if (!found) co_return std::unexpected(found.error());
    in_source = *found;
  }
  // Without a source bridge, deleting the target one could leave the message in no folder, so the
  // move stays as it is.
  if (!in_source) {
    tx->rollback();
    logging::warn(kTarget, "[MOVE-REVERT] 원래 폴더 bridge 복구 실패 — 롤백 포기 msg={} from={} to={}", m, t, s);
    co_return false;
  }
  // Safe to drop only now that the source bridge is known to exist: the message has a folder at
  // every step.
  auto removed = db::execute(conn, "DELETE FROM message_bridge WHERE message_id = ? AND folder_id = ?", m, t);
  if (!removed) co_return std::unexpected(removed.error().text());
  if (auto committed = tx->commit(); !committed) co_return std::unexpected(committed.error().text());
  co_return true;
}

}  // namespace brimlet::mail::storage

namespace brimlet::mail::storage {

asio::awaitable<std::expected<std::optional<std::vector<std::string>>, std::string>> hard_delete_local_if_unchanged(
    db::pool::PoolHandle pool, std::string message_id, std::string sync_status,
    std::optional<std::string> gmail_draft_id) {
  using Out = std::optional<std::vector<std::string>>;
  auto tx = co_await storage::begin_immediate(pool);
  if (!tx) co_return std::unexpected(tx.error());
  auto& conn = tx->conn();
  // The check and the delete share one immediate transaction, so no other writer can change the
  // row in between. "IS ?3" also matches when both draft ids are NULL, where "=" would not.
  auto unchanged = db::query_bool(
      conn,
      "SELECT EXISTS (SELECT 1 FROM messages m WHERE m.id = ?1 AND m.sync_status = ?2 AND m.gmail_draft_id IS ?3 AND "
      "EXISTS (SELECT 1 FROM message_bridge mb JOIN folders f ON f.id = mb.folder_id WHERE mb.message_id = m.id AND "
      "f.folder_type IN ('outbox', 'drafts')) AND NOT EXISTS (SELECT 1 FROM message_bridge mb JOIN folders f ON f.id "
      "= mb.folder_id WHERE mb.message_id = m.id AND f.folder_type = 'drafts' AND mb.uid IS NOT NULL))",
      message_id, sync_status, gmail_draft_id);
  if (!unchanged) co_return std::unexpected(unchanged.error().text());
  if (!*unchanged) co_return Out{};
  // Read before the delete, while the memberships can still be looked up. The guard required at
  // least one, so a successful result is never an empty list.
  auto folders = db::query_texts(conn, "SELECT folder_id FROM message_bridge WHERE message_id = ?", message_id);
  if (!folders) co_return std::unexpected(folders.error().text());
  auto removed = hard_delete_message_in_tx(conn, message_id);
  if (!removed) co_return std::unexpected(removed.error());
  std::vector<std::string> deleted{message_id};
  auto committed = co_await commit_with_fts_cleanup(std::move(*tx), pool, std::move(deleted));
  if (!committed) co_return std::unexpected(committed.error());
  Out out{std::move(*folders)};
  co_return out;
}

}  // namespace brimlet::mail::storage
