#pragma once
// Gmail-only: a message's user labels set to exactly the requested sets, and the important mark. The local
// memberships and the Gmail label changes are written in one transaction.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "commands/mail/context.h"
#include "commands/mail/move_result.h"
#include "error/ipc_error.h"
#include "mail/storage/list_models.h"

namespace brimlet::commands::mail {

using LabelAssignment = ::brimlet::mail::models::MessageLabelAssignment;
// Folder id -> Gmail label id.
using LabelCatalogue = std::map<std::string, std::string>;

// "error.mail.message_account_mismatch" when the message is another account's; a missing message passes.
std::expected<void, error::IpcError> ensure_message_owned_in_tx(db::Connection& conn, const std::string& account_id,
                                                                const std::string& message_id,
                                                                const std::string& error_key);
// The folder of the first label id the catalogue knows.
std::optional<std::string> add_folder_of(const LabelCatalogue& catalogue, const std::vector<std::string>& label_ids);

// Each answer item holds the message's labels before the call, ascending.
asio::awaitable<std::expected<std::vector<LabelAssignment>, error::IpcError>> set_message_labels(
    const OrganiseContext& ctx, std::string account_id, std::vector<LabelAssignment> assignments);

asio::awaitable<std::expected<void, error::IpcError>> set_message_important(const OrganiseContext& ctx,
                                                                           std::string account_id,
                                                                           std::string message_id, bool important);

struct RestoreMessageLabelsItem {
  std::string message_id;
  std::string from_folder_id;
  std::vector<std::string> label_folder_ids;
};
void from_json(const nlohmann::json& in, RestoreMessageLabelsItem& out);

asio::awaitable<std::expected<std::vector<MoveItemResult>, error::IpcError>> restore_message_labels(
    const OrganiseContext& ctx, std::string account_id, std::vector<RestoreMessageLabelsItem> items);

}  // namespace brimlet::commands::mail
