#pragma once
// The move commands' bodies: the local move engine, then, after its commit, the badge recount of the touched
// folders, one "db:mail_changed" for the account and the queue kicks. Delete to trash, archive and the bulk
// actions reuse these entries.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "commands/mail/context.h"
#include "commands/mail/move_result.h"
#include "error/ipc_error.h"

namespace brimlet::commands::mail {

struct MoveBatchOutcome {
  std::vector<MoveItemResult> results;
  std::string account_id;                    // the target folder's; empty when no message was given
  std::set<std::string> touched_folder_ids;  // holds the target whenever it is not empty
};

// With defer_notify the caller recounts and emits itself; the queue is kicked either way.
asio::awaitable<std::expected<MoveBatchOutcome, error::IpcError>> move_messages_internal(
    const OrganiseContext& ctx, std::vector<std::string> message_ids, std::string target_folder_id,
    std::optional<std::vector<std::string>> source_folder_ids, bool defer_notify);

// The message's own refusal becomes the call's error; nothing when no result came back.
asio::awaitable<std::expected<std::optional<MoveMessageOutcome>, error::IpcError>> move_message_internal(
    const OrganiseContext& ctx, std::string message_id, std::string target_folder_id,
    std::optional<std::string> source_folder_id);

asio::awaitable<std::expected<std::vector<MoveItemResult>, error::IpcError>> move_messages(
    const OrganiseContext& ctx, std::vector<std::string> message_ids, std::string target_folder_id,
    std::optional<std::vector<std::string>> source_folder_ids);

}  // namespace brimlet::commands::mail
