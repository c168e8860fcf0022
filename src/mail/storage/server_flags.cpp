/*
 * Applies what the server reports about a folder (flags, vanished UIDs, sizes) to the stored rows,
 * and completes previews and cid marks from bodies already stored. Every function takes its own
 * connection or transaction from the pool and shares no state with the others. Long lists are
 * worked through in chunks. A database error comes back as text, except in the preview backfill,
 * where a failed row update is logged and skipped.
 */
#include "mail/storage/server_flags.h"

#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/storage/common.h"
#include "mail/storage/folders.h"
#include "mail/storage/records.h"
#include "mail/storage/bridges.h"

namespace brimlet::mail::storage {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::storage";
// Bounds the placeholders in one IN list and the rows in one size transaction: 1,200 UIDs are
// handled as 500, 500 and 200.
constexpr std::size_t kUidChunk = 500;

// Binds values[at, end) to consecutive parameters starting at `first`. With first = 2 and at =
// 500, values[500] goes to parameter 2, so the statement must hold exactly end - at placeholders
// from that position on.
template <typename T>
void bind_from(db::Statement& stmt, int first, const std::vector<T>& values, std::size_t at, std::size_t end) {
  for (std::size_t i = at; i < end; ++i) stmt.bind(first + static_cast<int>(i - at), static_cast<std::int64_t>(values[i]));
}

}  // namespace

// Writes server flags to the bridge and, only if that changed a row, to the message in the same
// transaction. A bridge with flags_dirty set keeps its local flags and the message row is not
// touched either.
asio::awaitable<std::expected<BridgeFlagWrite, std::string>> update_bridge_flags(db::pool::PoolHandle pool,
                                                                                 std::string message_id,
                                                                                 std::string folder_id,
                                                                                 std::string flags_json) {
  const std::string now = now_text();
  // The canonical text is what gets compared and stored, and the bits are parsed from it, so the
  // flag columns always agree with the text.
  const std::string canonical = canonical_flags_json(flags_json);
  const FlagBits bits = parse_flags(canonical);
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return std::unexpected(tx.error().text());
  auto& conn = tx->conn();
  // The NOT clause leaves a row with equal flags unwritten, so the change count tells whether
  // anything was new. `IS` is used for the text because it also gives a definite answer when the
  // stored flags are NULL.
  auto changed = db::execute(conn,
                             "UPDATE message_bridge SET flags = ?, is_read = ?, is_flagged = ?, is_answered = ?, "
                             "is_draft = ?, is_deleted = ? WHERE message_id = ? AND folder_id = ? AND flags_dirty = 0 "
                             "AND NOT (flags IS ? AND is_read = ? AND is_flagged = ? AND is_answered = ? AND is_draft = "
                             "? AND is_deleted = ?)",
                             canonical, bits.read, bits.flagged, bits.answered, bits.draft, bits.deleted, message_id,
                             folder_id, canonical, bits.read, bits.flagged, bits.answered, bits.draft, bits.deleted);
  if (!changed) co_return std::unexpected(changed.error().text());
  // Zero rows can mean a dirty bridge, a missing one or equal flags. The extra query singles out
  // the dirty case; the other two are both reported as unchanged.
  if (*changed == 0) {
    auto dirty = db::query_bool(conn,
                                "SELECT EXISTS(SELECT 1 FROM message_bridge WHERE message_id = ? AND folder_id = ? AND "
                                "flags_dirty = 1)",
                                message_id, folder_id);
    if (!dirty) co_return std::unexpected(dirty.error().text());
    logging::debug(kTarget, "[FLAGS] 서버발 반영 skip — msg={} folder={} (bridge 없음 · flags_dirty=1 · 변경 없음 중 하나)",
                   message_id, folder_id);
    tx->rollback();
    co_return *dirty ? BridgeFlagWrite::dirty : BridgeFlagWrite::unchanged;
  }
  // A message in one of the four sending states never becomes a draft again through server flags:
  // with the draft bit set, a 'sent' row gets is_draft 0 and a 'synced' row gets 1.
  auto message = db::execute(conn,
                             "UPDATE messages SET flags = ?, is_read = ?, is_flagged = ?, is_answered = ?, is_deleted "
                             "= ?, is_draft = CASE WHEN sync_status IN ('queued', 'sending', 'sent', 'send_failed') "
                             "THEN 0 ELSE ? END, updated_at = ? WHERE id = ?",
                             canonical, bits.read, bits.flagged, bits.answered, bits.deleted, bits.draft, now,
                             message_id);
  if (!message) co_return std::unexpected(message.error().text());
  if (auto committed = tx->commit(); !committed) co_return std::unexpected(committed.error().text());
  co_return BridgeFlagWrite::changed;
}

// UIDs with no bridge in the folder are simply absent from the map, so a caller has to test for
// the key.
asio::awaitable<std::expected<std::map<std::uint32_t, std::string>, std::string>> load_uid_message_map(
    db::pool::PoolHandle pool, std::string folder_id, std::vector<std::uint32_t> uids) {
  std::map<std::uint32_t, std::string> map;
  if (uids.empty()) co_return map;
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  for (std::size_t at = 0; at < uids.size(); at += kUidChunk) {
    const auto end = std::min(uids.size(), at + kUidChunk);
    // Prepared anew for each chunk, because the last one usually has fewer placeholders.
    auto stmt = conn->get().prepare("SELECT uid, message_id FROM message_bridge WHERE folder_id = ? AND uid IN (" +
                                    bind_placeholders(end - at) + ")");
    if (!stmt) co_return std::unexpected(stmt.error().text());
    stmt->bind(1, folder_id);
    bind_from(*stmt, 2, uids, at, end);
    for (;;) {
      auto row = stmt->step();
      if (!row) co_return std::unexpected(row.error().text());
      if (!*row) break;
      map[static_cast<std::uint32_t>(stmt->column_int(0))] = stmt->column_text(1);
    }
  }
  co_return map;
}

// Ascending order; bridges still waiting for a UID are left out.
asio::awaitable<std::expected<std::vector<std::int64_t>, std::string>> folder_uids(db::pool::PoolHandle pool,
                                                                                   std::string folder_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto stmt =
      conn->get().prepare("SELECT uid FROM message_bridge WHERE folder_id = ? AND uid IS NOT NULL ORDER BY uid");
  if (!stmt) co_return std::unexpected(stmt.error().text());
  stmt->bind_all(folder_id);
  std::vector<std::int64_t> uids;
  for (;;) {
    auto row = stmt->step();
    if (!row) co_return std::unexpected(row.error().text());
    if (!*row) break;
    uids.push_back(stmt->column_int(0));
  }
  co_return uids;
}

// Drops the bridges of UIDs the server no longer has, then the messages this leaves orphaned, in
// one transaction. The order within a chunk matters: detach unsent drafts, collect message ids,
// delete. The result counts deleted bridges, not detached drafts or removed messages.
asio::awaitable<std::expected<std::int64_t, std::string>> remove_stale_bridge_entries(
    db::pool::PoolHandle pool, std::string folder_id, std::vector<std::int64_t> stale_uids) {
  auto tx = co_await storage::begin_immediate(pool);
  if (!tx) co_return std::unexpected(tx.error());
  auto& conn = tx->conn();
  std::int64_t removed = 0;
  std::vector<std::string> candidates;
  for (std::size_t at = 0; at < stale_uids.size(); at += kUidChunk) {
    const auto end = std::min(stale_uids.size(), at + kUidChunk);
    const std::string in = "(" + bind_placeholders(end - at) + ")";
    // Clearing the UID takes these drafts out of reach of the select and the delete below, which
    // both match by UID, so their bridges survive.
    auto keep = conn.prepare("UPDATE message_bridge SET uid = NULL WHERE folder_id = ? AND uid IN " + in + " AND " +
                             std::string(kUnsentLocalDraft));
    if (!keep) co_return std::unexpected(keep.error().text());
    keep->bind(1, folder_id);
    bind_from(*keep, 2, stale_uids, at, end);
    if (auto done = keep->run(); !done) co_return std::unexpected(done.error().text());

    // Must run before the delete, since afterwards nothing links the UIDs to their messages.
    auto ids = conn.prepare("SELECT DISTINCT message_id FROM message_bridge WHERE folder_id = ? AND uid IN " + in);
    if (!ids) co_return std::unexpected(ids.error().text());
    ids->bind(1, folder_id);
    bind_from(*ids, 2, stale_uids, at, end);
    for (;;) {
      auto row = ids->step();
      if (!row) co_return std::unexpected(row.error().text());
      if (!*row) break;
      candidates.push_back(ids->column_text(0));
    }
    auto del = conn.prepare("DELETE FROM message_bridge WHERE folder_id = ? AND uid IN " + in);
    if (!del) co_return std::unexpected(del.error().text());
    del->bind(1, folder_id);
    bind_from(*del, 2, stale_uids, at, end);
    auto deleted = del->run();
    if (!deleted) co_return std::unexpected(deleted.error().text());
    removed += *deleted;
  }
  // Done after the last chunk, when all stale bridges are gone. DISTINCT works per chunk only, so
  // an id can occur more than once among the candidates.
  auto orphans = delete_orphans_among(conn, candidates);
  if (!orphans) co_return std::unexpected(orphans.error());
  auto committed = co_await commit_with_fts_cleanup(std::move(*tx), pool, std::move(*orphans));
  if (!committed) co_return std::unexpected(committed.error());
  co_return removed;
}

// Commits once per chunk: if the second of three chunks fails, the first 500 sizes stay written
// and the error is returned.
asio::awaitable<std::expected<void, std::string>> update_message_sizes(
    db::pool::PoolHandle pool, std::vector<std::pair<std::string, std::int64_t>> sizes) {
  for (std::size_t at = 0; at < sizes.size(); at += kUidChunk) {
    const auto end = std::min(sizes.size(), at + kUidChunk);
    auto tx = co_await storage::begin_immediate(pool);
    if (!tx) co_return std::unexpected(tx.error());
    auto stmt = tx->conn().prepare("UPDATE messages SET size = ? WHERE id = ? AND size != ?");
    if (!stmt) co_return std::unexpected(stmt.error().text());
    for (std::size_t i = at; i < end; ++i) {
      // The size is bound twice, the second time to skip rows that already have it.
      stmt->bind_all(sizes[i].second, sizes[i].first, sizes[i].second);
      if (auto done = stmt->run(); !done) co_return std::unexpected(done.error().text());
      // SQLite needs the reset before the statement can take new values for the next row.
      if (auto reset = stmt->reset(); !reset) co_return std::unexpected(reset.error().text());
    }
    if (auto committed = tx->commit(); !committed) co_return std::unexpected(committed.error().text());
  }
  co_return std::expected<void, std::string>{};
}

// Walks the account's fetched messages without a preview in id order, at most 2,000 per call,
// which is 20 full pages. The result counts only rows that received a non-empty preview.
asio::awaitable<std::expected<std::size_t, std::string>> backfill_previews_from_bodies(db::pool::PoolHandle pool,
                                                                                       std::string account_id,
                                                                                       PreviewMaker make_preview) {
  constexpr std::size_t kPage = 100;
  constexpr std::size_t kLimit = 2'000;
  const std::string began = now_text();
  std::size_t filled = 0;
  std::size_t seen = 0;
  std::string after;
  while (seen < kLimit) {
    struct Row {
      std::string id;
      std::optional<std::string> text, html;
    };
    std::vector<Row> rows;
    {
      // This connection lives only in the inner block, so it is let go before the updates acquire
      // theirs.
      auto conn = co_await pool->acquire();
      if (!conn) co_return std::unexpected("preview backfill 조회 실패: " + conn.error().text());
      auto stmt = conn->get().prepare(
          "SELECT m.id, b.text, b.html FROM messages m JOIN message_bodies b ON b.message_id = m.id WHERE "
          "m.account_id = ? AND m.body_fetched = 1 AND m.preview IS NULL AND b.is_loaded = 1 AND m.id > ? ORDER BY "
          "m.id LIMIT ?");
      if (!stmt) co_return std::unexpected("preview backfill 조회 실패: " + stmt.error().text());
      stmt->bind_all(account_id, after, static_cast<std::int64_t>(std::min(kPage, kLimit - seen)));
      for (;;) {
        auto row = stmt->step();
        if (!row) co_return std::unexpected("preview backfill 조회 실패: " + row.error().text());
        if (!*row) break;
        rows.push_back({stmt->column_text(0), stmt->column_optional_text(1), stmt->column_optional_text(2)});
      }
    }
    if (rows.empty()) break;
    seen += rows.size();
    // The cursor moves past every row read, so one whose update failed is not met again in this
    // call and cannot keep the loop going.
    after = rows.back().id;
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected("preview backfill 조회 실패: " + conn.error().text());
    for (const auto& row : rows) {
      auto preview = make_preview(row.text, row.html);
      // When no preview can be made an empty string is stored, which is no longer NULL, so later
      // calls do not pick the row again. The NULL test in the WHERE clause protects a preview
      // written since the page was read.
      auto done = db::execute(conn->get(),
                              "UPDATE messages SET preview = ?, updated_at = ? WHERE id = ? AND preview IS NULL",
                              preview.value_or(""), began, row.id);
      if (!done) {
        logging::warn(kTarget, "[preview backfill] msg={} 갱신 실패: {}", row.id, done.error().text());
        continue;
      }
      if (*done > 0 && preview && !preview->empty()) ++filled;
    }
    // A short page means no rows are left, which saves one more query.
    if (rows.size() < kPage) break;
  }
  co_return filled;
}

// Marks bodies that have nothing to resolve: no HTML at all, or HTML without 'cid:'. Bodies that
// contain it keep cid_resolved = 0. A repeated call counts only newly marked rows.
asio::awaitable<std::expected<std::int64_t, std::string>> mark_bodies_without_cid_resolved(db::pool::PoolHandle pool,
                                                                                          std::string account_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected("cid 수렴 표식 실패: " + conn.error().text());
  auto done = db::execute(conn->get(),
                          "UPDATE message_bodies SET cid_resolved = 1 WHERE cid_resolved = 0 AND (html IS NULL OR "
                          "instr(html, 'cid:') = 0) AND message_id IN (SELECT id FROM messages WHERE account_id = ?)",
                          account_id);
  if (!done) co_return std::unexpected("cid 수렴 표식 실패: " + done.error().text());
  co_return *done;
}

}  // namespace brimlet::mail::storage
