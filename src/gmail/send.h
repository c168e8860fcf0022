#pragma once
// Sending one finished message through the Gmail API, with a single re-authentication retry, and the
// send-as addresses of the account.
#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gmail/auth_retry.h"

namespace brimlet::gmail::send {

// `bytes` is the message as built (shared, never copied); it is encoded for each attempt.
asio::awaitable<std::expected<GmailSendResponse, GmailError>> send_raw_with_retry(
    const auth_retry::TokenAccess& tokens, std::string account_id, std::shared_ptr<const std::string> bytes,
    std::optional<std::string> thread_id);

}  // namespace brimlet::gmail::send

namespace brimlet::gmail::send_as {

// The entries in the answer's order, unfiltered.
asio::awaitable<std::expected<std::vector<GmailSendAsEntry>, GmailError>> list_send_as_with_retry(
    const auth_retry::TokenAccess& tokens, std::string account_id);

}  // namespace brimlet::gmail::send_as
