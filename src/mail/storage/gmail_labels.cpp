/*
 * These functions edit a message's folder memberships, the message_bridge rows, in the local
 * database. New memberships take their flags from one the message already has, so the order of
 * copying and deleting matters throughout. The public functions run on the caller's connection and
 * neither begin nor end a transaction: after an error, earlier changes are still pending and it is
 * for the caller to roll them back.
 */
#include "logging/log.h"
#include "mail/storage/gmail.h"

namespace brimlet::mail::storage::gmail {

namespace {
constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::storage::gmail";

// Adds the membership copied from the smallest-folder one, or a default one; `tag` names the caller in the log.
std::expected<void, std::string> add_label_bridge(db::Connection& conn, const std::string& message_id,
                                                  const std::string& folder_id, std::string_view tag,
                                                  bool log_folder) {
  // The SELECT yields at most one row, so a message in folders "a" and "c" passes on the flags of
  // "a". The uid is not inherited, and flags_dirty is not among the copied columns, unlike in
  // restore_label_bridges_in_tx.
  auto copied = db::execute(conn,
                            "INSERT OR IGNORE INTO message_bridge (message_id, folder_id, uid, remote_id, flags, "
                            "is_read, is_flagged, is_answered, is_draft, is_deleted) SELECT message_id, ?, NULL, "
                            "remote_id, flags, is_read, is_flagged, is_answered, is_draft, is_deleted FROM "
                            "message_bridge WHERE message_id = ? ORDER BY folder_id LIMIT 1",
                            folder_id, message_id);
  if (!copied) return std::unexpected(copied.error().text());
  if (*copied > 0) return {};
  // Zero inserted rows has two causes: the membership already existed and was ignored, or the
  // message had no membership to copy. This query tells them apart; an existing row is success and
  // keeps its flags.
  auto present = db::query_bool(conn, "SELECT 1 FROM message_bridge WHERE message_id = ? AND folder_id = ?",
                                message_id, folder_id);
  if (!present) return std::unexpected(present.error().text());
  if (*present) return {};
  if (log_folder)
    logging::warn(kTarget, "{} 승계할 bridge 없음 — 기본 플래그로 생성 msg={} folder={}", tag, message_id, folder_id);
  else
    logging::warn(kTarget, "{} 승계할 bridge 없음 — 기본 플래그로 생성 msg={}", tag, message_id);
  // Without a source row, the columns not named here take the table's defaults.
  auto bare = db::execute(conn, "INSERT OR IGNORE INTO message_bridge (message_id, folder_id, uid) VALUES (?, ?, NULL)",
                          message_id, folder_id);
  if (!bare) return std::unexpected(bare.error().text());
  return {};
}

// Deleting a membership that does not exist is success too, since the number of deleted rows is
// not looked at. Repeating a removal is therefore harmless.
std::expected<void, std::string> remove_bridge(db::Connection& conn, const std::string& message_id,
                                               const std::string& folder_id) {
  auto removed = db::execute(conn, "DELETE FROM message_bridge WHERE message_id = ? AND folder_id = ?", message_id,
                             folder_id);
  if (!removed) return std::unexpected(removed.error().text());
  return {};
}
}  // namespace

std::expected<void, std::string> set_message_labels_local_in_tx(db::Connection& conn, const std::string& message_id,
                                                                const std::vector<std::string>& add,
                                                                const std::vector<std::string>& remove) {
  // Additions must come first. If a read message is only in A and moves to B, B copies the read
  // flag from A before A goes; in the reverse order B would find nothing to copy and get default
  // flags. A folder named in both lists ends up removed.
  for (const auto& folder : add)
    if (auto done = add_label_bridge(conn, message_id, folder, "[라벨]", true); !done) return done;
  for (const auto& folder : remove)
    if (auto done = remove_bridge(conn, message_id, folder); !done) return done;
  return {};
}

std::expected<void, std::string> set_message_important_local_in_tx(db::Connection& conn,
                                                                   const std::string& message_id,
                                                                   const std::string& important_folder_id,
                                                                   bool important) {
  // Importance is stored as plain membership of the important folder, so setting it twice changes
  // nothing the second time.
  if (important) return add_label_bridge(conn, message_id, important_folder_id, "[중요]", false);
  return remove_bridge(conn, message_id, important_folder_id);
}

// Copies from one named membership, not from the one with the smallest folder id, and sets the
// given remote_id in place of the source's. The flags_dirty mark travels along. If the source row
// is missing, nothing is inserted, no default row is made and the call still succeeds. Folders
// that already have the message keep their row as it is.
std::expected<void, std::string> restore_label_bridges_in_tx(db::Connection& conn, const std::string& message_id,
                                                             const std::string& from_folder_id,
                                                             const std::optional<std::string>& remote_id,
                                                             const std::vector<std::string>& add, bool drop_from) {
  for (const auto& folder : add) {
    auto copied = db::execute(conn,
                              "INSERT OR IGNORE INTO message_bridge (message_id, folder_id, uid, remote_id, flags, "
                              "is_read, is_flagged, is_answered, is_draft, is_deleted, flags_dirty) SELECT "
                              "message_id, ?, NULL, ?, flags, is_read, is_flagged, is_answered, is_draft, is_deleted, "
                              "flags_dirty FROM message_bridge WHERE message_id = ? AND folder_id = ?",
                              folder, remote_id, message_id, from_folder_id);
    if (!copied) return std::unexpected(copied.error().text());
  }
  // The source may go only after the loop, because each copy reads it.
  if (drop_from) return remove_bridge(conn, message_id, from_folder_id);
  return {};
}

}  // namespace brimlet::mail::storage::gmail
