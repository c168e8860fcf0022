#pragma once
// Deleting mail as classified: to trash (a move), for good (a permanent group), or locally (a guarded removal of a
// row the server never had; a Gmail draft is deleted on Gmail first).
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "commands/mail/context.h"
#include "commands/mail/delete_classify.h"
#include "error/ipc_error.h"
#include "mail/storage/records.h"

namespace brimlet::commands::mail {

struct DeleteMessageOutcome {
  DeleteOutcome outcome = DeleteOutcome::trashed;
  std::optional<std::string> source_folder_id;               // "trashed" only
  std::optional<std::vector<std::string>> prior_folder_ids;  // "trashed" only, when the move told them
  bool operator==(const DeleteMessageOutcome&) const = default;
};
void to_json(nlohmann::ordered_json& out, const DeleteMessageOutcome& outcome);

struct DeleteItemResult {
  std::optional<error::IpcError> error;
  std::string message_id;
  std::optional<DeleteMessageOutcome> outcome;
};
void to_json(nlohmann::ordered_json& out, const DeleteItemResult& result);

using Message = ::brimlet::mail::storage::Message;

// Only while the row is still as classified ("state changed" otherwise); recounts the folders it was in.
asio::awaitable<std::expected<void, error::IpcError>> delete_local_if_unchanged(db::pool::PoolHandle pool,
                                                                               std::string message_id,
                                                                               const Message& classified);
asio::awaitable<std::expected<DeleteMessageOutcome, error::IpcError>> hard_delete_now(
    const OrganiseContext& ctx, std::string message_id, std::optional<std::string> gmail_draft_id,
    const Message& classified);

// Under the account's draft-push lock: cleans the server Drafts copy and refuses while one is still recorded.
asio::awaitable<std::expected<void, error::IpcError>> remove_failed_send_server_draft(const OrganiseContext& ctx,
                                                                                     std::string account_id,
                                                                                     std::string message_id);

asio::awaitable<std::expected<DeleteMessageOutcome, error::IpcError>> delete_message_internal(
    const OrganiseContext& ctx, std::string message_id, std::optional<std::string> source_folder_id, bool permanent);

// Whole-call refusals: "empty items", "duplicate message_id".
asio::awaitable<std::expected<std::vector<DeleteItemResult>, error::IpcError>> delete_messages(
    const OrganiseContext& ctx, std::vector<DeleteItem> items);

}  // namespace brimlet::commands::mail
