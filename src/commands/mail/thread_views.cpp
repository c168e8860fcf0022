/*
 * Answers read-only questions about stored mail: the messages of a thread as seen from one folder,
 * the folder to show a message in, the counts of the unread and flagged views, and how far back a
 * folder has been synced. A message can be in several folders at once, so the thread query and the
 * folder lookup share one ranking to choose among its memberships. The thread query is assembled
 * from a visibility clause plus three numbered parameters, which the caller binds in a fixed
 * order. Store errors come back as an IpcError, while an empty thread or a message without a
 * folder is a normal result.
 */
#include "commands/mail/thread_views.h"

#include <fmt/format.h>

#include "ascii/ascii.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/storage/conversation_page.h"
#include "mail/storage/folders.h"
#include "mail/storage/message_lists.h"
#include "mail/storage/sync_state.h"

namespace brimlet::commands::mail {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::mail";
using error::IpcError;
namespace store = brimlet::mail::storage;

// Inbox 0, all-mail 2, any other type or none 1; over folder alias `f`.
constexpr std::string_view kFolderRank =
    "CASE LOWER(f.folder_type) WHEN 'inbox' THEN 0 WHEN 'all_mail' THEN 2 ELSE 1 END";

// A folder without a type is not Trash, and letter case does not matter.
bool is_trash(const std::optional<std::string>& type) {
  return type && ascii::ieq(*type, "trash");
}

// Every column is taken from the requested folder's membership when it has the value, else from the best one.
std::string thread_sql(std::string_view visible) {
  // `rb` is the membership in the requested folder (?1) and `bb` the best-ranked one in the
  // account (?3); ?2 is the thread. Both are LEFT JOINs, so messages outside the requested folder
  // stay in the thread. For one filed in all-mail and a custom folder, `bb` is the custom folder,
  // rank 1 before 2, with ties going to the lower folder id. The mb_ aliases keep membership flags
  // apart from the columns of m.*. `visible` is spliced in as SQL text, so it must be a clause
  // over alias `m`, not a value.
  return fmt::format(
      "SELECT m.*, COALESCE(rb.uid, bb.uid) AS uid, COALESCE(rb.folder_id, bb.folder_id) AS folder_id, "
      "COALESCE(rb.flags, bb.flags) AS bridge_flags, COALESCE(rb.is_read, bb.is_read) AS mb_is_read, "
      "COALESCE(rb.is_flagged, bb.is_flagged) AS mb_is_flagged, COALESCE(rb.is_answered, bb.is_answered) AS "
      "mb_is_answered, COALESCE(rb.is_draft, bb.is_draft) AS mb_is_draft, COALESCE(rb.is_deleted, bb.is_deleted) "
      "AS mb_is_deleted FROM messages m "
      "LEFT JOIN message_bridge rb ON rb.message_id = m.id AND rb.folder_id = ?1 "
      "LEFT JOIN message_bridge bb ON bb.message_id = m.id AND bb.folder_id = (SELECT b2.folder_id FROM "
      "message_bridge b2 JOIN folders f ON f.id = b2.folder_id WHERE b2.message_id = m.id AND f.account_id = ?3 "
      "ORDER BY {0}, b2.folder_id LIMIT 1) "
      "WHERE m.thread_id = ?2 AND m.account_id = ?3 AND m.is_deleted = 0 AND {1} ORDER BY m.date DESC",
      kFolderRank, visible);
}

std::string visibility(const store::Folder& folder,
                       const std::vector<brimlet::mail::models::HiddenThreadType>& hidden) {
  // An explicit hidden list replaces the Trash rule below altogether, even when the requested
  // folder is Trash itself.
  if (!hidden.empty()) return store::thread_visible_clause("m", "?1", hidden);
  // "1" is a condition that always holds, so a thread opened from Trash shows its messages
  // wherever they are filed.
  if (is_trash(folder.folder_type)) return "1";
  // Outside Trash, a message that lives only in Trash folders is not part of the thread.
  return "EXISTS (SELECT 1 FROM message_bridge vb JOIN folders vf ON vf.id = vb.folder_id WHERE vb.message_id = m.id "
         "AND (vf.folder_type IS NULL OR LOWER(vf.folder_type) != 'trash'))";
}

}  // namespace

asio::awaitable<std::expected<std::vector<store::Message>, IpcError>> get_thread_messages(
    db::pool::PoolHandle pool, std::string thread_id, std::string folder_id,
    std::vector<brimlet::mail::models::HiddenThreadType> hidden) {
  // Checked first so that the list of hidden types is joined only when the trace line will be
  // written.
  if (logging::enabled(logging::Level::trace, kTarget)) {
    std::string words;
    for (auto type : hidden)
      words += fmt::format("{}{}", words.empty() ? "" : ",", brimlet::mail::models::folder_type_word(type));
    logging::trace(kTarget, "[IPC get_thread_messages] thread_id={} folder_id={} hidden=[{}]", thread_id, folder_id,
                   words);
  }
  // Loaded before the query because both halves of it depend on the folder: its type selects the
  // visibility clause and its account limits the messages.
  auto folder = co_await store::get_folder(pool, folder_id);
  if (!folder) co_return std::unexpected(IpcError::from_keyed(std::move(folder.error())));
  if (!*folder) co_return std::unexpected(IpcError::not_found("error.mail.not_found"));

  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(IpcError::from_keyed(conn.error().text()));
  auto stmt = conn->get().prepare(thread_sql(visibility(**folder, hidden)));
  if (!stmt) co_return std::unexpected(IpcError::from_keyed(stmt.error().text()));
  // The positions match ?1, ?2 and ?3 in thread_sql; the visibility clause may use ?1 again. The
  // account comes from the folder row, so a thread id from another account matches nothing.
  stmt->bind(1, folder_id);
  stmt->bind(2, thread_id);
  stmt->bind(3, (*folder)->account_id);
  std::vector<store::Message> out;
  while (true) {
    auto row = stmt->step();
    // An error in mid-read discards the rows gathered so far, so the caller gets either the whole
    // thread, newest first, or an error.
    if (!row) co_return std::unexpected(IpcError::from_keyed(row.error().text()));
    if (!*row) break;
    out.push_back(store::row_to_message_with_bridge_flags(*stmt));
  }
  co_return out;
}

// Uses the same ranking as the thread query: a message in both inbox and all-mail resolves to the
// inbox, and one that is only in all-mail resolves to that.
asio::awaitable<std::expected<std::optional<std::string>, IpcError>> resolve_message_folder(db::pool::PoolHandle pool,
                                                                                            std::string message_id) {
  std::optional<std::string> found;
  {
    auto conn = co_await pool->acquire();
    if (!conn)
      co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", conn.error().text()));
    // The LEFT JOIN keeps a membership whose folder row is absent; its type is then NULL, which
    // falls to ELSE and ranks 1.
    auto stmt = conn->get().prepare(fmt::format(
        "SELECT mb.folder_id FROM message_bridge mb LEFT JOIN folders f ON f.id = mb.folder_id WHERE mb.message_id = "
        "? ORDER BY {}, mb.folder_id LIMIT 1",
        kFolderRank));
    if (!stmt)
      co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", stmt.error().text()));
    stmt->bind(1, message_id);
    auto row = stmt->step();
    if (!row)
      co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", row.error().text()));
    // No row means the message has no membership, and the empty result is returned as a success.
    if (*row) found = stmt->column_text(0);
  }
  logging::debug(kTarget, "[IPC resolve_message_folder] message_id={} → folder_id={}", message_id,
                 found ? *found : std::string("None"));
  co_return found;
}

asio::awaitable<std::expected<VirtualMailboxCounts, IpcError>> get_virtual_mailbox_counts(db::pool::PoolHandle pool,
                                                                                          std::string account_id) {
  logging::trace(kTarget, "[IPC get_virtual_mailbox_counts] account_id={}", account_id);
  VirtualMailboxCounts counts;
  // One failing count fails the whole call, so half-filled counts are not returned. The assignment
  // below sends whatever is not `unread` to `flagged`, so a further kind in this list would
  // overwrite that count.
  for (auto kind : {store::VirtualMailboxKind::unread, store::VirtualMailboxKind::flagged}) {
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(IpcError::from_keyed(conn.error().text()));
    auto n = store::virtual_mailbox::count_virtual_messages(conn->get(), account_id, kind);
    if (!n) co_return std::unexpected(IpcError::from_keyed(std::move(n.error())));
    (kind == store::VirtualMailboxKind::unread ? counts.unread : counts.flagged) = *n;
  }
  co_return counts;
}

asio::awaitable<std::expected<std::int64_t, IpcError>> get_folder_sync_watermark(db::pool::PoolHandle pool,
                                                                                 std::string folder_id) {
  logging::trace(kTarget, "[IPC get_folder_sync_watermark] folder_id={}", folder_id);
  // Must precede the folder lookup, which would answer not found for an id that has no folder row.
  if (folder_id.starts_with("virtual:")) co_return std::int64_t{0};
  // An unknown folder is not found, not a failure of the store.
  auto folder = co_await store::get_folder(pool, folder_id);
  if (!folder) co_return std::unexpected(IpcError::from_keyed(std::move(folder.error())));
  if (!*folder) co_return std::unexpected(IpcError::not_found("error.mail.not_found"));
  auto oldest = co_await store::sync_state::get_sync_oldest_uid(pool, folder_id);
  if (!oldest) co_return std::unexpected(IpcError::from_keyed(std::move(oldest.error())));
  // A folder with no recorded oldest UID gives 0, the same value as a virtual one, so callers
  // cannot tell the two apart by the number.
  co_return oldest->value_or(0);
}

}  // namespace brimlet::commands::mail
