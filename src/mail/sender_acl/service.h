#pragma once
// The mailbox's sender lists on the mailbox service: list by type, find an address, add, change, delete. Nothing
// is kept here; duplicates are the web UI's to warn about.
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/ipc_error.h"
#include "mail/mailbox_api/request.h"
#include "mail/sender_acl/models.h"

namespace brimlet::mail::sender_acl::service {

template <typename T>
using Result = std::expected<T, error::IpcError>;
using models::SenderAclEntry;

asio::awaitable<Result<std::vector<SenderAclEntry>>> list_sender_acl(mailbox_api::Context ctx,
                                                                     std::string account_id, std::int64_t type);
// None when the address is on neither list (a 404, an empty answer, null or {}).
asio::awaitable<Result<std::optional<SenderAclEntry>>> find_sender_acl(mailbox_api::Context ctx,
                                                                       std::string account_id, std::string email);
asio::awaitable<Result<SenderAclEntry>> add_sender_acl(mailbox_api::Context ctx, std::string account_id,
                                                       std::int64_t type, std::string subject);
asio::awaitable<Result<SenderAclEntry>> update_sender_acl(mailbox_api::Context ctx, std::string account_id,
                                                          std::int64_t id, std::int64_t type, std::string subject);
asio::awaitable<Result<void>> delete_sender_acl(mailbox_api::Context ctx, std::string account_id, std::int64_t id);

std::string acl_item_url(const mailbox_api::Context& ctx, std::int64_t id);
// One entry of an answer; `label` ("list" or "find") names it in the log line and the detail.
Result<SenderAclEntry> parse_acl_item(const nlohmann::json& item, std::string_view label);
Result<std::optional<SenderAclEntry>> parse_acl_find_response(const nlohmann::json& value);
Result<std::vector<SenderAclEntry>> parse_acl_list_response(const nlohmann::json& value);

}  // namespace brimlet::mail::sender_acl::service
