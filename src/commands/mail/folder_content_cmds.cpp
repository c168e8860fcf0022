// The folder commands that change a folder's mail rather than the folder: emptying Trash or Junk and marking
// every message read. Both change the store in one transaction and leave the server to the operation queue.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "commands/mail/folder_commands.h"
#include "commands/mail/ipc_fail.h"
#include "commands/mail/permanent_delete.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/op_queue/store.h"
#include "mail/op_queue/types.h"
#include "mail/storage/bridges.h"
#include "mail/storage/folders.h"
#include "mail/storage/gmail.h"
#include "mail/storage/sync_state.h"

namespace brimlet::commands::mail {
namespace {

// Both commands load the folder row, ask whether the account is Gmail and branch on the answer,
// then write under an immediate transaction, commit, refresh badges, emit the mail change and kick
// the queue, in that order. empty_folder reads the remote ids before the purge, because the rows
// that carry them go with it. Emptied then takes the results onward: UIDs and header ids to the
// queued expunge, deleted ids to the commit. Failures up to the commit go back to the caller,
// while a failed badge refresh is only logged.
constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::mail";
constexpr std::string_view kDeleteFailed = "error.mail.folder_delete_failed";
using error::IpcError;
using brimlet::mail::storage::Folder;
namespace store = brimlet::mail::storage;
namespace queue = brimlet::mail::op_queue;

IpcError delete_failed(std::string detail) { return IpcError::database_with_detail(std::string(kDeleteFailed), std::move(detail)); }

struct GmailPair {
  std::string message_id;
  std::string remote_id;
};

// What the purge leaves for the later steps. A membership lands in at most one of uids and
// header_message_ids, which feed the expunge operation; deleted_ids holds messages, not
// memberships, and goes to the commit with its search index clean-up.
struct Emptied {
  std::vector<std::uint32_t> uids;
  std::vector<std::string> header_message_ids;
  std::vector<std::string> deleted_ids;
};

// Collects what the server must be told, purges the memberships and writes the folder's counters.
std::expected<Emptied, std::string> empty_folder_in_tx(db::Connection& conn, const std::string& folder_id) {
  // The ids must be read before the DELETE below, which removes the rows they come from.
  Emptied out;
  {
    auto stmt = conn.prepare("SELECT mb.uid, m.message_id FROM message_bridge mb JOIN messages m ON m.id = "
                             "mb.message_id WHERE mb.folder_id = ?");
    if (!stmt) return std::unexpected(stmt.error().text());
    stmt->bind_all(folder_id);
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(row.error().text());
      if (!*row) break;
      auto uid = stmt->column_optional_int(0);
      // A UID is used only from 1 to 4294967295, the range of a 32-bit IMAP UID, so the cast
      // cannot truncate. A row with NULL, 0 or a larger value falls back to its header id, and one
      // that has neither is purged without being listed for the server.
      if (uid && *uid >= 1 && *uid <= std::numeric_limits<std::uint32_t>::max()) {
        out.uids.push_back(static_cast<std::uint32_t>(*uid));
      } else if (auto header = stmt->column_optional_text(1)) {
        out.header_message_ids.push_back(std::move(*header));
      }
    }
  }
  // Every membership goes but an unsent local draft's, which only loses its UID. (The sync's clean-up mode of
  // the purge also keeps placeholders without UID; emptying must not.)
  const std::string draft(store::kUnsentLocalDraft);
  // The query above did not exclude drafts, so a draft's old UID is already in the list for the
  // server when it is cleared here.
  auto kept = db::execute(conn, "UPDATE message_bridge SET uid = NULL WHERE folder_id = ? AND uid IS NOT NULL AND " + draft,
                          folder_id);
  if (!kept) return std::unexpected(kept.error().text());
  // Must run before the DELETE: afterwards nothing tells which messages the folder held. DISTINCT
  // hands a message with several rows here on just once.
  auto candidates = db::query_texts(
      conn, "SELECT DISTINCT message_id FROM message_bridge WHERE folder_id = ? AND NOT " + draft, folder_id);
  if (!candidates) return std::unexpected(candidates.error().text());
  auto removed = db::execute(conn, "DELETE FROM message_bridge WHERE folder_id = ? AND NOT " + draft, folder_id);
  if (!removed) return std::unexpected(removed.error().text());
  // The candidates have just lost their membership here. The ids that come back, not the whole
  // candidate list, become deleted_ids.
  auto orphans = store::delete_orphans_among(conn, *candidates);
  if (!orphans) return std::unexpected(std::move(orphans.error()));
  out.deleted_ids = std::move(*orphans);
  // Runs after the DELETE so that COUNT sees what is left. A Gmail folder with 40 rows, one of
  // them an unsent draft, ends with total 1; for other providers total keeps its value and only
  // unread changes.
  auto counters = db::execute(conn,
                              "UPDATE folders SET unread = 0, total = CASE WHEN (SELECT a.provider FROM accounts a "
                              "WHERE a.id = folders.account_id) = 'gmail' THEN (SELECT COUNT(*) FROM message_bridge b "
                              "WHERE b.folder_id = folders.id) ELSE total END WHERE id = ?",
                              folder_id);
  if (!counters) return std::unexpected(counters.error().text());
  return out;
}

// Deletes the Gmail messages for good; the folders that held them, in first-seen order.
std::expected<std::vector<std::string>, std::string> hard_delete_gmail_emptied_in_tx(
    db::Connection& conn, const std::vector<GmailPair>& pairs, std::vector<std::string>& deleted_ids) {
  // The folders of a message are read before its hard delete, since the lookup needs its
  // membership rows. A message in A and B followed by one in B and C gives A, B, C, so each
  // folder's badge is refreshed once.
  std::vector<std::string> touched;
  for (const auto& pair : pairs) {
    auto folders = db::query_texts(conn, "SELECT folder_id FROM message_bridge WHERE message_id = ?", pair.message_id);
    if (!folders) return std::unexpected(folders.error().text());
    for (auto& f : *folders)
      if (std::find(touched.begin(), touched.end(), f) == touched.end()) touched.push_back(std::move(f));
    auto gone = store::hard_delete_message_in_tx(conn, pair.message_id);
    if (!gone) return std::unexpected(std::move(gone.error()));
    // The orphan pass may have reported this id already; the search keeps it from entering the
    // list twice.
    if (std::find(deleted_ids.begin(), deleted_ids.end(), pair.message_id) == deleted_ids.end())
      deleted_ids.push_back(pair.message_id);
  }
  return touched;
}

}  // namespace

asio::awaitable<FolderAnswer> empty_folder(FolderContext ctx, std::string folder_id) {
  logging::debug(kTarget, "[IPC empty_folder] folder_id={}", folder_id);
  auto folder = co_await load_folder(ctx.pool, folder_id);
  if (!folder) co_return fail(std::move(folder.error()));
  const bool trash = folder->folder_type == "trash";
  // Anything but Trash or Junk, including a folder without a type, is refused before a row is
  // touched.
  if (!trash && folder->folder_type != "junk") co_return fail(IpcError::validation(std::string(kDeleteFailed)));

  // Message id and remote id of what the folder holds, taken while the rows still exist. Messages
  // without a remote id are left out, as there is nothing to name them by on the server. The inner
  // block ends the connection's use before the transaction asks the pool for one.
  std::vector<std::pair<std::string, std::string>> pairs;
  {
    auto conn = co_await ctx.pool->acquire();
    if (!conn) co_return fail(delete_failed(conn.error().text()));
    auto stmt = conn->get().prepare("SELECT DISTINCT m.id, m.remote_id FROM messages m JOIN message_bridge b ON "
                                    "b.message_id = m.id WHERE b.folder_id = ? AND m.remote_id IS NOT NULL ORDER BY m.id");
    if (!stmt) co_return fail(delete_failed(stmt.error().text()));
    stmt->bind_all(folder->id);
    while (true) {
      auto row = stmt->step();
      if (!row) co_return fail(delete_failed(row.error().text()));
      if (!*row) break;
      pairs.emplace_back(stmt->column_text(0), stmt->column_text(1));
    }
  }
  auto gmail = co_await is_gmail(ctx, folder->account_id);
  if (!gmail) co_return fail(std::move(gmail.error()));

  // An immediate transaction takes SQLite's write lock at the start, so no other writer can slip
  // in between the check for waiting copies and the purge.
  auto tx = co_await db::pool::begin_immediate(ctx.pool);
  if (!tx) co_return fail(delete_failed(tx.error().text()));
  auto& conn = tx->conn();
  if (trash) {
    // Trash copies still queued for saving to the server block the whole command. The check sits
    // inside the transaction and ahead of the purge, so a refusal leaves the folder as it was.
    auto waiting = queue::pending_trash_append_ids(conn, folder->account_id, folder->id);
    if (!waiting) co_return fail(delete_failed(std::move(waiting.error())));
    if (!waiting->empty()) {
      tx->rollback();
      logging::info(kTarget, "[empty_folder] 서버 저장 대기 중인 지운편지함 사본 {}건 — 비우기 거부 folder={}",
                    waiting->size(), folder->id);
      co_return fail(IpcError::validation("error.mail.pending_server_save"));
    }
  }
  auto emptied = empty_folder_in_tx(conn, folder->id);
  if (!emptied) co_return fail(IpcError::from_keyed(std::move(emptied.error())));

  std::vector<std::string> touched;
  bool queued = false;
  if (*gmail) {
    std::vector<GmailPair> gmail_pairs;
    for (const auto& [id, remote] : pairs) gmail_pairs.push_back({id, remote});
    // Works on top of the purge: it adds its ids to emptied->deleted_ids, so the commit gets one
    // list for both passes.
    auto hard = hard_delete_gmail_emptied_in_tx(conn, gmail_pairs, emptied->deleted_ids);
    if (!hard) co_return fail(delete_failed(std::move(hard.error())));
    touched = std::move(*hard);
    if (!pairs.empty()) {
      // Written in the same transaction as the local deletes, so both are committed or neither is.
      // It uses the pairs read earlier, and a count of 0 leaves queued false.
      auto written = enqueue_gmail_delete_in_tx(conn, folder->account_id, folder->id, pairs);
      if (!written) co_return fail(delete_failed(std::move(written.error())));
      queued = *written > 0;
    }
  } else if (!folder->is_local && !(emptied->uids.empty() && emptied->header_message_ids.empty())) {
    // One operation covers the folder: three rows with a UID and one with just a header id give
    // lists of 3 and 1. A local folder, or one with both lists empty, queues nothing.
    queue::ExpungePayload payload{emptied->uids, emptied->header_message_ids, {}};
    auto written = queue::enqueue_in_tx(conn, folder->account_id, queue::NewOp::expunge(folder->id, payload));
    if (!written) co_return fail(delete_failed(written.error().text()));
    queued = true;
  }
  // The transaction is moved away here, so conn must not be used past this line.
  auto committed = co_await store::commit_with_fts_cleanup(std::move(*tx), ctx.pool, emptied->deleted_ids);
  if (!committed) co_return fail(IpcError::from_keyed(std::move(committed.error())));

  // Empty for non-Gmail accounts, whose counters were set inside the transaction. The deletion is
  // already committed, so a failure here must not turn the answer into an error.
  for (const auto& id : touched) {
    auto refreshed = co_await store::sync_state::refresh_folder_badges(ctx.pool, id);
    if (!refreshed) logging::warn(kTarget, "[empty_folder] unread 재계산 실패 folder={}: {}", id, refreshed.error());
  }
  emit_mail_changed(ctx, folder->account_id);
  if (queued) {
    logging::info(kTarget,
                  "[empty_folder] 삭제 op 적재 — provider={} gmail {}건 / uid {}건 + Message-ID 재해석 {}건 (op_queue "
                  "replay)",
                  *gmail ? "gmail" : "imap", pairs.size(), emptied->uids.size(), emptied->header_message_ids.size());
    // Kicked only after the commit, when the queued operation is visible to other connections.
    ctx.kick(ctx.pool, folder->account_id, *gmail);
  }
  co_return nlohmann::ordered_json(nullptr);
}

asio::awaitable<FolderAnswer> mark_folder_all_as_read(FolderContext ctx, std::string folder_id) {
  logging::debug(kTarget, "[IPC mark_folder_all_as_read] folder_id={}", folder_id);
  auto folder = co_await load_folder(ctx.pool, folder_id);
  if (!folder) co_return fail(std::move(folder.error()));
  auto gmail = co_await is_gmail(ctx, folder->account_id);
  if (!gmail) co_return fail(std::move(gmail.error()));

  std::vector<std::string> touched;
  {
    // The enclosing block ends the transaction before the badge refresh goes to the pool.
    auto tx = co_await db::pool::begin_immediate(ctx.pool);
    if (!tx) co_return fail(IpcError::from_keyed(tx.error().text()));
    auto& conn = tx->conn();
    if (*gmail) {
      // Looks at the message's rows in every folder: one that is read here but unread under
      // another label is picked up too.
      auto ids = db::query_texts(conn,
                                 "SELECT DISTINCT f.message_id FROM message_bridge f WHERE f.folder_id = ? AND EXISTS "
                                 "(SELECT 1 FROM message_bridge b WHERE b.message_id = f.message_id AND b.is_read = 0)",
                                 folder->id);
      if (!ids) co_return fail(IpcError::from_keyed(ids.error().text()));
      // Nothing unread is a success that ends early, with no commit, badge refresh, event or kick.
      if (ids->empty()) co_return nlohmann::ordered_json(nullptr);
      auto marked = store::set_gmail_flag_all_bridges_in_tx(conn, *ids, store::GmailFlagColumn::is_read, true);
      if (!marked) co_return fail(IpcError::from_keyed(std::move(marked.error())));
      touched = std::move(*marked);
    } else {
      // Only whether this is empty matters; the UPDATE below repeats the same condition.
      auto unread = db::query_texts(conn, "SELECT message_id, uid FROM message_bridge WHERE folder_id = ? AND is_read = 0",
                                    folder->id);
      if (!unread) co_return fail(IpcError::from_keyed(unread.error().text()));
      if (unread->empty()) co_return nlohmann::ordered_json(nullptr);
      // flags is a JSON array. NULL or invalid JSON becomes ["Seen"], ["Flagged"] becomes
      // ["Flagged","Seen"], and a value that already contains Seen stays as it is. NULL is tested
      // by itself because json_valid(NULL) yields NULL, which would not match the first case.
      auto bridges = db::execute(
          conn,
          "UPDATE message_bridge SET is_read = 1, flags_dirty = 1, flags = CASE WHEN flags IS NULL OR "
          "json_valid(flags) = 0 THEN json_array('Seen') WHEN flags LIKE '%Seen%' THEN flags ELSE json_insert(flags, "
          "'$[#]', 'Seen') END WHERE folder_id = ? AND is_read = 0",
          folder->id);
      if (!bridges) co_return fail(IpcError::from_keyed(bridges.error().text()));
      // Brings the message's own read mark in line with the membership rows just changed.
      auto messages = db::execute(conn,
                                  "UPDATE messages SET is_read = 1 WHERE is_read = 0 AND id IN (SELECT message_id "
                                  "FROM message_bridge WHERE folder_id = ?)",
                                  folder->id);
      if (!messages) co_return fail(IpcError::from_keyed(messages.error().text()));
      touched.push_back(folder->id);
    }
    auto committed = tx->commit();
    if (!committed) co_return fail(IpcError::from_keyed(committed.error().text()));
  }

  for (const auto& id : touched) {
    auto refreshed = co_await store::sync_state::refresh_folder_badges(ctx.pool, id);
    if (!refreshed) {
      if (*gmail) {
        logging::warn(kTarget, "[mark_folder_all_as_read] unread 재계산 실패 folder={}: {}", id, refreshed.error());
      } else {
        logging::warn(kTarget, "[FLAGS] unread 재계산 실패 folder={}: {}", id, refreshed.error());
      }
    }
  }
  emit_mail_changed(ctx, folder->account_id);
  if (*gmail) {
    ctx.kick(ctx.pool, folder->account_id, true);
  } else if (folder->is_local) {
    // No server to tell: the marks would only wait for a push that never comes.
    auto conn = co_await ctx.pool->acquire();
    // A failed acquire is folded into the same result, so one check covers both errors. The read
    // marks are committed by now, so either one is logged and the command still succeeds.
    auto cleared = conn ? db::execute(conn->get(), "UPDATE message_bridge SET flags_dirty = 0 WHERE folder_id = ?",
                                      folder->id)
                        : std::unexpected(conn.error());
    if (!cleared) logging::warn(kTarget, "[mark_folder_all_as_read] flags_dirty 해제 실패: {}", cleared.error().text());
  } else {
    ctx.kick(ctx.pool, folder->account_id, false);
  }
  co_return nlohmann::ordered_json(nullptr);
}

}  // namespace brimlet::commands::mail
