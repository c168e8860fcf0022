#pragma once
// Folder rows outside the server catalogue sync: the local reserved folders, user folders created on the
// server, subtree renames and moves, folder deletion with its bridge purge, and the two lookups.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"
#include "mail/storage/records.h"

namespace brimlet::mail::storage {

template <typename T>
using StoreResult = asio::awaitable<std::expected<T, std::string>>;

// The account's folder of that role; a local one ("__local__:<role>") is created or restored when none has it.
StoreResult<Folder> ensure_local_folder(db::pool::PoolHandle pool, std::string account_id, std::string role,
                                        std::string display_name);
StoreResult<Folder> create_user_folder(db::pool::PoolHandle pool, std::string account_id, std::string name,
                                       std::string full_path, std::optional<std::string> delimiter);
// Rename and move: the folder and its whole subtree get the new path, all or nothing. "error.mail.not_found"
// for an unknown folder.
StoreResult<void> move_folder_db(db::pool::PoolHandle pool, std::string folder_id, std::string new_full_path,
                                 std::string delimiter);
// Undoes the queued moves whose target is this folder; single failures are logged and keep their op queued.
// One row's name and path (a Gmail label keeps its id as path); "error.mail.not_found" for an unknown folder.
StoreResult<void> rename_folder_db(db::pool::PoolHandle pool, std::string folder_id, std::string name,
                                   std::string full_path);
StoreResult<void> revert_pending_moves_into_folder(db::pool::PoolHandle pool, std::string folder_id,
                                                   std::string folder_path);
StoreResult<void> delete_folder_db(db::pool::PoolHandle pool, std::string folder_id);

// SQL condition over a `messages` row (the table name in scope): a local draft whose content still needs a server
// push. Drafts pushes, the automatic push and the sweep's listing all decide with this one text.
#define BRIMLET_PUSHABLE_DRAFT_SQL                                                                                  \
  "messages.sync_status = 'draft' AND (messages.is_draft = 1 OR EXISTS (SELECT 1 FROM message_bridge db JOIN "     \
  "folders df ON df.id = db.folder_id WHERE db.message_id = messages.id AND df.folder_type = 'drafts')) AND NOT "  \
  "EXISTS (SELECT 1 FROM message_bridge ob JOIN folders obf ON obf.id = ob.folder_id WHERE ob.message_id = "       \
  "messages.id AND obf.folder_type = 'outbox')"
inline constexpr std::string_view kPushableDraft = BRIMLET_PUSHABLE_DRAFT_SQL;

// SQL condition over a message_bridge row: its message is an unsent local draft (a draft that is not queued in
// the Outbox). Server clean-ups keep such memberships, without their UID.
inline constexpr std::string_view kUnsentLocalDraft =
    "EXISTS (SELECT 1 FROM messages WHERE messages.id = message_bridge.message_id AND " BRIMLET_PUSHABLE_DRAFT_SQL ")";

struct PurgeOutcome {
  std::vector<std::string> deleted_message_ids;
  std::int64_t bridges_deleted = 0;
};
// Inside the caller's transaction. With keep_unsent_drafts, bridges of unsent local drafts lose their UID and
// stay, and bridges already without UID stay.
std::expected<PurgeOutcome, std::string> purge_folder_bridges(db::Connection& conn, const std::string& folder_id,
                                                              bool keep_unsent_drafts);

// The account's folders by name; display_total is the bridge count of local folders and of a fully fetched
// Drafts folder.
StoreResult<std::vector<Folder>> list_folders(db::pool::PoolHandle pool, std::string account_id);
StoreResult<std::optional<Folder>> get_folder(db::pool::PoolHandle pool, std::string folder_id);
StoreResult<std::optional<std::string>> get_folder_id_by_type(db::pool::PoolHandle pool, std::string account_id,
                                                              std::string role);

}  // namespace brimlet::mail::storage
