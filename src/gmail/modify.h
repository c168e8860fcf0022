#pragma once
// Label and message changes on the server, each one write with a single re-authentication retry: the label calls
// of the folder commands and the label changes and deletions of the operation queue.
#include <asio/awaitable.hpp>

#include <expected>
#include <string>
#include <vector>

#include "gmail/auth_retry.h"

namespace brimlet::gmail::modify {

asio::awaitable<std::expected<GmailLabel, GmailError>> create_label(const auth_retry::TokenAccess& tokens,
                                                                   std::string account_id, std::string name);
asio::awaitable<std::expected<GmailLabel, GmailError>> rename_label(const auth_retry::TokenAccess& tokens,
                                                                   std::string account_id, std::string label_id,
                                                                   std::string new_name);
asio::awaitable<std::expected<void, GmailError>> delete_label(const auth_retry::TokenAccess& tokens,
                                                             std::string account_id, std::string label_id);

// All ids of a batch go in one request, in the order given.
asio::awaitable<std::expected<void, GmailError>> modify_message(const auth_retry::TokenAccess& tokens,
                                                               std::string account_id, std::string message_id,
                                                               std::vector<std::string> add,
                                                               std::vector<std::string> remove);
asio::awaitable<std::expected<void, GmailError>> batch_modify(const auth_retry::TokenAccess& tokens,
                                                             std::string account_id, std::vector<std::string> ids,
                                                             std::vector<std::string> add,
                                                             std::vector<std::string> remove);
asio::awaitable<std::expected<void, GmailError>> batch_delete(const auth_retry::TokenAccess& tokens,
                                                             std::string account_id, std::vector<std::string> ids);

}  // namespace brimlet::gmail::modify
