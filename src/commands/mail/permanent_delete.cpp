/*
 * Removes a group of messages from the local database for good and queues the matching server
 * deletions, all in one transaction. Members missing from the source folder or awaiting an upload
 * are collected in PermanentSkipped, from which error_for derives an item's error. The rest are
 * sorted by server handle (Gmail remote id, IMAP UID or Message-ID header) and deleted. Folder
 * recounts, the change event and the runner kick follow the commit, because the queued operations
 * become visible to others only then. A database error on the way ends the whole group before the
 * commit.
 */
#include "commands/mail/permanent_delete.h"

#include <nlohmann/json.hpp>

#include "account/sync_profile.h"
#include "commands/mail/lookups.h"
#include "logging/log.h"
#include "mail/op_queue/store.h"
#include "mail/storage/bridges.h"
#include "mail/storage/folders.h"

namespace brimlet::commands::mail {

namespace storage = ::brimlet::mail::storage;
namespace op_queue = ::brimlet::mail::op_queue;
using error::IpcError;

namespace {
constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::mail::delete";
IpcError delete_failed(std::string detail) {
  return IpcError::database_with_detail("error.mail.delete_failed", std::move(detail));
}
}  // namespace

std::optional<IpcError> PermanentSkipped::error_for(const std::string& message_id) const {
  if (pending.contains(message_id)) return IpcError::validation("error.mail.pending_server_save");
  if (stale.contains(message_id)) return IpcError::validation_with_detail("error.mail.delete_failed", "stale source folder");
  return std::nullopt;
}

// Enqueues one operation per chunk, so 2500 pairs at 1000 a chunk give operations of 1000, 1000
// and 500 and the answer 3; no pairs give 0. On a refusal the earlier chunks are already written
// in conn's transaction, so the caller must not commit it.
std::expected<std::size_t, std::string> enqueue_gmail_delete_in_tx(
    db::Connection& conn, const std::string& account_id, const std::string& folder_id,
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::size_t written = 0;
  for (std::size_t start = 0; start < pairs.size(); start += kGmailLabelChunk) {
    const std::size_t end = std::min(pairs.size(), start + kGmailLabelChunk);
    op_queue::GmailDeletePayload payload;
    for (std::size_t i = start; i < end; ++i) payload.items.push_back({pairs[i].first, pairs[i].second});
    std::optional<std::string> single;
    // Only a one-item operation names its message on the operation itself; larger ones carry the
    // ids in the payload alone.
    if (payload.items.size() == 1) single = payload.items.front().message_id;
    op_queue::NewOp op{folder_id, std::move(single), op_queue::to_json_value(payload), op_queue::OpKind::GmailDelete};
    auto id = op_queue::enqueue_in_tx(conn, account_id, op);
    if (!id) return std::unexpected(id.error().text());
    ++written;
  }
  return written;
}

asio::awaitable<std::expected<PermanentSkipped, IpcError>> permanent_delete_group(const OrganiseContext& ctx,
                                                                                  std::string account_id,
                                                                                  std::string folder_id,
                                                                                  std::vector<PermanentMember> members) {
  auto folder = co_await storage::get_folder(ctx.pool, folder_id);
  if (!folder) co_return std::unexpected(IpcError::from_keyed(folder.error()));
  if (!*folder) co_return std::unexpected(IpcError::not_found("error.mail.not_found"));
  const storage::Folder& source = **folder;
  // A failed lookup ends the call, since taking it for "not Gmail" could queue the wrong kind of
  // deletion.
  auto gmail = co_await account::manager::try_is_gmail_account(ctx.pool, account_id);
  if (!gmail) co_return std::unexpected(IpcError::from_database_failure(gmail.error().text()));

  auto tx = co_await db::pool::begin_immediate(ctx.pool);
  if (!tx) co_return std::unexpected(delete_failed(tx.error().text()));
  auto& conn = tx->conn();
  std::set<std::string> pending_set;
  // For other folder types the set stays empty and the pending check below never fires.
  if (source.folder_type == "trash") {
    auto ids = op_queue::pending_trash_append_ids(conn, account_id, folder_id);
    if (!ids) co_return std::unexpected(delete_failed(ids.error()));
    pending_set = std::move(*ids);
  }
  PermanentSkipped skipped;
  std::set<std::string> affected;
  std::vector<std::string> deleted;
  std::vector<std::pair<std::string, std::string>> gmail_pairs;
  op_queue::ExpungePayload by_uid, by_header;

  auto bridge = conn.prepare("SELECT uid FROM message_bridge WHERE message_id = ? AND folder_id = ?");
  if (!bridge) co_return std::unexpected(delete_failed(bridge.error().text()));
  for (const auto& member : members) {
    const std::string& id = member.message_id;
    (void)bridge->reset();
    bridge->bind_all(id, folder_id);
    auto row = bridge->step();
    if (!row) co_return std::unexpected(delete_failed(row.error().text()));
    // Without a bridge row the message is not in the source folder, and a hard delete would take
    // it from the folders it is in now.
    if (!*row) {
      logging::warn(kTarget, "[DELETE-PERM bulk] source 폴더에 bridge 없음 — 영구 삭제 생략 msg={} folder={}", id,
                    folder_id);
      skipped.stale.insert(id);
      continue;
    }
    // Copied out before the statement is reset, as a column can be read only while its row is
    // current.
    const std::optional<std::int64_t> uid = bridge->column_optional_int(0);
    (void)bridge->reset();
    if (pending_set.contains(id)) {
      logging::info(kTarget, "[DELETE-PERM] 휴지통 사본 서버 저장 대기 중 — 영구 삭제 생략 msg={}", id);
      skipped.pending.insert(id);
      continue;
    }
    // A Gmail message without a remote id queues nothing, but its local rows are still removed.
    // The same holds for local folders and for IMAP members with neither a usable UID nor a
    // Message-ID.
    if (*gmail) {
      auto remote = gmail_remote_id_in_tx(conn, id);
      if (!remote) co_return std::unexpected(delete_failed(remote.error()));
      if (*remote) gmail_pairs.emplace_back(id, **remote);
      else logging::warn(kTarget, "[DELETE-PERM] Gmail remote_id 없음 — 서버 삭제 생략 msg={}", id);
    } else if (!source.is_local) {
      // IMAP UIDs are non-zero 32-bit numbers, so null, 0, a negative value or 4294967296 falls
      // through to the Message-ID branch.
      if (uid && *uid > 0 && *uid <= std::numeric_limits<std::uint32_t>::max()) {
        by_uid.uids.push_back(static_cast<std::uint32_t>(*uid));
      } else if (member.rfc_message_id) {
        // Pushed together so that both lists stay aligned by index.
        by_header.header_message_ids.push_back(*member.rfc_message_id);
        by_header.message_ids.push_back(id);
      } else {
        logging::warn(kTarget, "[DELETE-PERM] uid도 Message-ID도 없음 — 서버 삭제 생략 msg={}", id);
      }
    }
    // A message can be bridged to several folders, and each of them needs a recount, so the list
    // is read before the hard delete.
    auto folders = db::query_texts(conn, "SELECT folder_id FROM message_bridge WHERE message_id = ?", id);
    if (!folders) co_return std::unexpected(delete_failed(folders.error().text()));
    affected.insert(folders->begin(), folders->end());
    auto removed = storage::hard_delete_message_in_tx(conn, id);
    if (!removed) co_return std::unexpected(delete_failed(removed.error()));
    deleted.push_back(id);
  }

  bool kick_gmail = false, kick_imap = false;
  if (!gmail_pairs.empty()) {
    auto written = enqueue_gmail_delete_in_tx(conn, account_id, folder_id, gmail_pairs);
    if (!written) co_return std::unexpected(delete_failed(written.error()));
    kick_gmail = *written > 0;
  }
  // UIDs and header ids go out as separate expunge operations, at most two for the group.
  for (const auto* payload : {&by_uid, &by_header}) {
    if (payload->uids.empty() && payload->header_message_ids.empty()) continue;
    auto id = op_queue::enqueue_in_tx(conn, account_id, op_queue::NewOp::expunge(folder_id, *payload));
    if (!id) co_return std::unexpected(delete_failed(id.error().text()));
    kick_imap = true;
  }
  if (!by_uid.uids.empty() || !by_header.header_message_ids.empty())
    logging::info(kTarget, "[DELETE-PERM bulk] expunge op by_uid={} by_message_id={}", by_uid.uids.size(),
                  by_header.header_message_ids.size());
  auto committed = co_await storage::commit_with_fts_cleanup(std::move(*tx), ctx.pool, deleted);
  if (!committed) co_return std::unexpected(delete_failed(committed.error()));
  // Nothing was deleted, as with 3 members of which 2 are stale and 1 is pending, so recounts,
  // event and kick are left out. An empty group ends here too, 0 being >= 0.
  if (skipped.stale.size() + skipped.pending.size() >= members.size()) co_return skipped;

  co_await recount_folders(ctx.pool, affected, "DELETE-PERM bulk");
  emit_mail_changed(ctx, account_id, nlohmann::json::object());
  const char* runner = kick_gmail ? "gmail" : kick_imap ? "imap" : "none";
  logging::info(kTarget, "[DELETE-PERM bulk] folder={} members={} stale={} pending={} kick={}", folder_id,
                members.size(), skipped.stale.size(), skipped.pending.size(), runner);
  if (kick_gmail || kick_imap) kick_all(ctx, KickAccounts{{account_id, kick_gmail}});
  co_return skipped;
}

}  // namespace brimlet::commands::mail
