/*
 * Pushes locally changed read and flagged states to the server, then makes the local rows match
 * what the server really holds. push_folder_flags works on the folder already selected in the
 * session: it drops rows of another UIDVALIDITY, sends the STORE commands, fetches the flags back,
 * and splits the rows into those the server still has and those it no longer shows. The first go
 * to settle_flags_cas, the others to remove_deleted_flag_bridge_cas. Both write only where the row
 * is still as it was when listed, so a change made meanwhile stays dirty for a later run.
 */
#include "mail/op_queue/imap_flags.h"

#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "mail/imap_client/flags_search.h"
#include "mail/op_queue/imap_lookup.h"
#include "mail/op_queue/imap_ops.h"
#include "mail/op_queue/runner.h"
#include "mail/storage/bridges.h"
#include "mail/storage/common.h"
#include "mail/storage/records.h"
#include "mail/storage/sync_state.h"

namespace brimlet::mail::op_queue {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::op_queue";
// Limits both the UIDs in one FETCH and the rows settled in one transaction.
constexpr std::size_t kUidsPerFetch = 500;

// Matches a membership only if it is still dirty with the same read and flagged values, the same
// UID and the same folder generation. If the user marks a message unread while its read state is
// being pushed, is_read no longer matches and the newer change survives. The seven placeholders
// are bound in this order: message, folder, read, flagged, UID, folder again, UIDVALIDITY.
constexpr std::string_view kBridgeGuard =
    "message_id = ? AND folder_id = ? AND flags_dirty <> 0 AND is_read = ? AND is_flagged = ? AND uid = ? AND "
    "(SELECT uid_validity FROM folders WHERE id = ?) = ?";

// Searches for a substring, so the name can be given without the backslash: "Seen" matches
// "\Seen".
bool has_flag_containing(const std::vector<std::string>& flags, std::string_view name) {
  for (const auto& f : flags)
    if (f.find(name) != std::string::npos) return true;
  return false;
}

}  // namespace

// Puts each UID into two groups, one for read and one for flagged, because the wanted state is
// sent in full and not as a difference. UID 7, read and not flagged, lands in groups 0 and 3.
// Sending the same state twice does no harm, which makes a repeated run possible.
FlagStoreGroups flag_store_groups(const std::vector<DirtyBridge>& rows) {
  FlagStoreGroups out;
  out.groups = {{"+FLAGS (\\Seen)", {}}, {"-FLAGS (\\Seen)", {}}, {"+FLAGS (\\Flagged)", {}}, {"-FLAGS (\\Flagged)", {}}};
  for (const auto& row : rows) {
    out.groups[row.is_read ? 0 : 1].second.push_back(row.uid);
    out.groups[row.is_flagged ? 2 : 3].second.push_back(row.uid);
  }
  return out;
}

// Writes the server's flags to the memberships and messages of one batch in a single transaction.
// The result runs parallel to the batch, true where the row still matched the guard. An error
// returns before the commit, so the whole batch then counts as unsettled.
asio::awaitable<std::expected<std::vector<bool>, std::string>> settle_flags_cas(db::pool::PoolHandle pool,
                                                                                std::vector<FlagSettle> batch,
                                                                                std::uint32_t uid_validity) {
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return std::unexpected(tx.error().text());
  auto& conn = tx->conn();
  const std::string now = storage::now_text();
  std::vector<bool> changed;
  for (const auto& s : batch) {
    // The flags are brought to canonical form first and the bits are parsed from that text, so the
    // stored text and the separate columns agree.
    const std::string flags = storage::canonical_flags_json(nlohmann::json(s.server_flags).dump());
    const storage::FlagBits bits = storage::parse_flags(flags);
    auto updated = db::execute(conn,
                               "UPDATE message_bridge SET flags = ?, is_read = ?, is_flagged = ?, is_answered = ?, "
                               "is_draft = ?, is_deleted = ?, flags_dirty = 0 WHERE " +
                                   std::string(kBridgeGuard),
                               flags, bits.read, bits.flagged, bits.answered, bits.draft, bits.deleted,
                               s.row.message_id, s.row.folder_id, s.row.is_read, s.row.is_flagged,
                               static_cast<std::int64_t>(s.row.uid), s.row.folder_id,
                               static_cast<std::int64_t>(uid_validity));
    if (!updated) co_return std::unexpected(updated.error().text());
    changed.push_back(*updated > 0);
    // A row that failed the guard must not reach its message either, or the server's older state
    // would overwrite the newer local one.
    if (*updated == 0) continue;
    // For a message in one of the listed sending states is_draft is forced to 0, so a draft flag
    // on the server copy cannot turn it back into a draft.
    auto message = db::execute(conn,
                               "UPDATE messages SET flags = ?, is_read = ?, is_flagged = ?, is_answered = ?, "
                               "is_deleted = ?, updated_at = ?, is_draft = CASE WHEN sync_status IN ('queued', "
                               "'sending', 'sent', 'send_failed') THEN 0 ELSE ? END WHERE id = ?",
                               flags, bits.read, bits.flagged, bits.answered, bits.deleted, now, bits.draft,
                               s.row.message_id);
    if (!message) co_return std::unexpected(message.error().text());
  }
  auto committed = tx->commit();
  if (!committed) co_return std::unexpected(committed.error().text());
  co_return changed;
}

// Removes the membership of a message whose UID the server no longer shows. It returns false, with
// nothing changed, when the guard fails or the message is a protected draft.
asio::awaitable<std::expected<bool, std::string>> remove_deleted_flag_bridge_cas(db::pool::PoolHandle pool,
                                                                                 DirtyBridge row,
                                                                                 std::uint32_t uid_validity) {
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return std::unexpected(tx.error().text());
  // The added condition keeps the membership of a message with sync_status 'draft' that is marked
  // as a draft or lies in a drafts folder, as long as it is not also in an outbox. Such a draft is
  // not lost just because its server copy went away.
  auto deleted = db::execute(
      tx->conn(),
      "DELETE FROM message_bridge WHERE " + std::string(kBridgeGuard) +
          " AND NOT EXISTS (SELECT 1 FROM messages m WHERE m.id = message_bridge.message_id AND m.sync_status = "
          "'draft' AND (m.is_draft <> 0 OR EXISTS (SELECT 1 FROM message_bridge b JOIN folders f ON f.id = "
          "b.folder_id WHERE b.message_id = m.id AND f.folder_type = 'drafts')) AND NOT EXISTS (SELECT 1 FROM "
          "message_bridge b JOIN folders f ON f.id = b.folder_id WHERE b.message_id = m.id AND f.folder_type = "
          "'outbox'))",
      row.message_id, row.folder_id, row.is_read, row.is_flagged, static_cast<std::int64_t>(row.uid), row.folder_id,
      static_cast<std::int64_t>(uid_validity));
  if (!deleted) co_return std::unexpected(deleted.error().text());
  if (*deleted == 0) co_return false;
  // Runs in the same transaction as the delete, so a message left without any membership goes
  // together with its last one. The orphans are handed to the commit for the search index cleanup.
  auto orphans = storage::delete_orphans_among(tx->conn(), {row.message_id});
  if (!orphans) co_return std::unexpected(orphans.error());
  auto committed = co_await storage::commit_with_fts_cleanup(std::move(*tx), pool, std::move(*orphans));
  if (!committed) co_return std::unexpected(committed.error());
  co_return true;
}

namespace handlers {

asio::awaitable<FolderPush> push_folder_flags(QueueSession& qs, db::pool::PoolHandle pool, std::string account_id,
                                              std::string folder_id, std::vector<DirtyBridge> rows,
                                              rt::CancellationToken token) {
  FolderPush result;
  // Without a UIDVALIDITY the stored UIDs cannot be checked against this session. The result
  // carries no error, so the session stays usable and the rows stay dirty.
  if (!qs.selected_uid_validity) {
    logging::warn(kTarget, "[OpQueue] flags_sync SELECT 가 UIDVALIDITY 를 보고하지 않음 folder={} — STORE 보류(dirty 유지)",
                  folder_id);
    co_return result;
  }
  const std::uint32_t validity = *qs.selected_uid_validity;
  std::vector<DirtyBridge> kept;
  // A UID names a message only within one UIDVALIDITY; under another, the STORE could change the
  // flags of a different message.
  for (auto& row : rows)
    if (row.uid_validity && *row.uid_validity == static_cast<std::int64_t>(validity)) kept.push_back(std::move(row));
  if (kept.size() != rows.size())
    logging::warn(kTarget, "[OpQueue] flags_sync 세대 불일치 {}건 제외 folder={} session={} — dirty 유지, sync 뒤 재시도",
                  rows.size() - kept.size(), folder_id, validity);
  if (kept.empty()) co_return result;

  std::optional<std::string> rejection;
  for (auto& [item, uids] : flag_store_groups(kept).groups) {
    for (const auto& set : lookup::uid_sets(uids, kUidsPerStoreExpunge)) {
      auto stored = co_await uid_commands::uid_store(qs.session, set, item);
      if (stored) continue;
      Outcome failed = classify::classify_imap_err(stored.error());
      // Returns before anything is settled, so all rows stay dirty and the next run sends the full
      // state again.
      if (failed.kind == Outcome::Kind::Transport) {
        result.error = failed.text;
        co_return result;
      }
      logging::warn(kTarget, "[OpQueue] flags STORE 거절 folder={} — 서버 값을 읽어 정착: {}", folder_id, failed.text);
      // A refused STORE does not end the work: the fetch below shows what the server kept, and the
      // rows settle on that. The text is remembered for the result.
      rejection = failed.text;
    }
  }

  std::vector<std::uint32_t> all_uids;
  for (const auto& row : kept) all_uids.push_back(row.uid);
  std::map<std::uint32_t, std::vector<std::string>> server;
  for (const auto& set : lookup::uid_sets(all_uids, kUidsPerFetch)) {
    auto fetched = co_await imap_client::fetch_flags(qs.session, set);
    // A partial answer must not be used, because UIDs from a set that failed to load would be
    // missing from the map and be treated as deleted on the server.
    if (!fetched) {
      result.error = fetched.error();
      co_return result;
    }
    for (const auto& record : *fetched)
      if (record.uid != 0) server[record.uid] = record.flags;
  }

  std::uint64_t differs = 0;
  std::uint64_t deleted = 0;
  std::vector<FlagSettle> batch;
  std::vector<DirtyBridge> gone;
  for (const auto& row : kept) {
    auto it = server.find(row.uid);
    if (it != server.end()) batch.push_back({row, it->second});
    else gone.push_back(row);
  }
  // Settles share short transactions of a bounded size, each row with its own guard.
  for (std::size_t i = 0; i < batch.size(); i += kUidsPerFetch) {
    std::vector<FlagSettle> part(batch.begin() + i, batch.begin() + std::min(batch.size(), i + kUidsPerFetch));
    auto settled = co_await settle_flags_cas(pool, part, validity);
    if (!settled) {
      for (const auto& s : part)
        logging::warn(kTarget, "[OpQueue] flags dirty 해제 실패 msg={}: {}", s.row.message_id, settled.error());
      // Only this part stays dirty; the following parts are still settled.
      continue;
    }
    for (std::size_t j = 0; j < part.size(); ++j) {
      const auto& s = part[j];
      if (!(*settled)[j]) {
        logging::debug(kTarget, "[OpQueue] flags CAS 불일치(재변경·세대 변경) msg={} — dirty 유지", s.row.message_id);
        continue;
      }
      // Compares what the server reports with what was asked for. Equal rows count as applied; the
      // others took the server's value locally and count as differs.
      const bool same = has_flag_containing(s.server_flags, "Seen") == s.row.is_read &&
                        has_flag_containing(s.server_flags, "Flagged") == s.row.is_flagged;
      if (same) ++result.applied;
      else ++differs;
    }
  }
  for (const auto& row : gone) {
    // Checked before each removal, as each has its own transaction. Settles and removals already
    // committed remain.
    if (token.is_cancelled()) {
      result.error = "cancelled";
      break;
    }
    auto removed = co_await remove_deleted_flag_bridge_cas(pool, row, validity);
    if (!removed)
      logging::warn(kTarget, "[OpQueue] 서버에서 지워진 uid={} 정리 실패 msg={}: {}", row.uid, row.message_id, removed.error());
    else if (*removed)
      ++deleted;
    else
      logging::debug(kTarget, "[OpQueue] 서버에서 지워진 uid={} CAS 불일치 msg={} — dirty 유지", row.uid, row.message_id);
  }

  if (deleted > 0) logging::info(kTarget, "[OpQueue] flags 대상 {}건이 서버에서 지워짐 — bridge 제거 folder={}", deleted, folder_id);
  if (differs > 0)
    logging::warn(kTarget, "[OpQueue] flags {}건 서버 미반영 — server-wins 로 서버 값 반영 folder={}", differs, folder_id);
  // Applied rows already showed these read and flagged values, so only replaced values or removed
  // memberships call for new badges and a change event.
  if (deleted + differs > 0) {
    auto refreshed = co_await storage::sync_state::refresh_folder_badges(pool, folder_id);
    (void)refreshed;
    emit_mail_changed(account_id);
  }
  // A rejection is reported only if no other error was set, so that the caller learns of it even
  // though the rows were settled.
  if (!result.error && rejection) result.error = rejection;
  co_return result;
}

}  // namespace handlers
}  // namespace brimlet::mail::op_queue
