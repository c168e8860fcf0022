#pragma once
// Deleting for good: the group's rows go at once and the server deletion (IMAP expunge or Gmail delete) is queued
// in the same transaction. A group shares one account and one source folder.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "commands/mail/context.h"
#include "error/ipc_error.h"

namespace brimlet::commands::mail {

struct PermanentMember {
  std::string message_id;
  std::optional<std::string> rfc_message_id;
  std::size_t index = 0;  // the caller's position of the item
};

struct PermanentSkipped {
  std::set<std::string> stale;    // no longer in the source folder
  std::set<std::string> pending;  // trash copy still waiting for its Sent-copy upload
  std::optional<error::IpcError> error_for(const std::string& message_id) const;
};

asio::awaitable<std::expected<PermanentSkipped, error::IpcError>> permanent_delete_group(
    const OrganiseContext& ctx, std::string account_id, std::string source_folder_id,
    std::vector<PermanentMember> members);

// "gmail_delete" operations of at most 1000 items each; the number written or the first refusal's text.
std::expected<std::size_t, std::string> enqueue_gmail_delete_in_tx(
    db::Connection& conn, const std::string& account_id, const std::string& folder_id,
    const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace brimlet::commands::mail
