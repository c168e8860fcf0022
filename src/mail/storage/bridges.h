#pragma once
// Write transactions of the mail writers, deletion of messages that lost their last folder, and the local side
// of moves (a placeholder bridge ahead of the server) with their revert.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"

namespace brimlet::mail::storage {

asio::awaitable<std::expected<db::pool::Transaction, std::string>> begin_immediate(db::pool::PoolHandle pool);

// Commits, then clears the search entries and attachment folders of the messages the transaction deleted.
// Only a commit failure is reported: the clean-up failures are logged.
asio::awaitable<std::expected<void, std::string>> commit_with_fts_cleanup(db::pool::Transaction tx,
                                                                          db::pool::PoolHandle pool,
                                                                          std::vector<std::string> deleted_ids);

// Who removes the attachment folders of deleted messages (the inline-content layer installs itself at start);
// with none installed nothing is removed on disk.
using AttachmentDirRemover = std::function<void(const std::vector<std::string>&)>;
void set_attachment_dir_remover(AttachmentDirRemover remover);
void remove_attachment_dirs(const std::vector<std::string>& message_ids);

// The candidates that have no bridge left are deleted; their ids are returned.
std::expected<std::vector<std::string>, std::string> delete_orphans_among(db::Connection& conn,
                                                                          const std::vector<std::string>& candidates);

std::expected<void, std::string> hard_delete_message_in_tx(db::Connection& conn, const std::string& message_id);

// Puts the message into the target as a placeholder (no UID) carrying the source's flags; removes the source
// bridge unless keep_source. True when the target already held the message. Source equal to target does nothing.
std::expected<bool, std::string> upsert_bridge_from_in_tx(db::Connection& conn, const std::string& message_id,
                                                          const std::string& source_folder_id,
                                                          const std::string& target_folder_id, bool keep_source);

// Undoes a local move whose server move will not happen. True when undone (or the placeholder gave way to a
// re-imported copy), false when there was nothing to undo or the source bridge could not be restored.
asio::awaitable<std::expected<bool, std::string>> revert_moved_bridge(db::pool::PoolHandle pool,
                                                                      std::string message_id,
                                                                      std::string source_folder_id,
                                                                      std::string target_folder_id,
                                                                      std::optional<std::int64_t> source_uid,
                                                                      std::optional<std::int64_t> source_uid_validity);

}  // namespace brimlet::mail::storage

namespace brimlet::mail::storage {

// Deletes a local-only message (unsent draft, Outbox row) only while it is as classified: same status and Gmail
// draft id, still in an Outbox or Drafts folder, and no Drafts membership with a server UID. The folders it was
// in, or none when the guard failed (nothing changed).
asio::awaitable<std::expected<std::optional<std::vector<std::string>>, std::string>> hard_delete_local_if_unchanged(
    db::pool::PoolHandle pool, std::string message_id, std::string sync_status,
    std::optional<std::string> gmail_draft_id);

}  // namespace brimlet::mail::storage
