#pragma once
// The server drafts of an account: create, replace the message of, and delete one, each one write with a single
// re-authentication retry. Nothing is stored here; the callers record the ids.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

#include "gmail/auth_retry.h"

namespace brimlet::gmail::drafts {

// `raw` is the whole message in base64url without padding, passed on as it is.
asio::awaitable<std::expected<GmailDraft, GmailError>> create_draft_with_retry(const auth_retry::TokenAccess& tokens,
                                                                              std::string account_id, std::string raw,
                                                                              std::optional<std::string> thread_id);
asio::awaitable<std::expected<GmailDraft, GmailError>> update_draft_with_retry(const auth_retry::TokenAccess& tokens,
                                                                              std::string account_id,
                                                                              std::string draft_id, std::string raw,
                                                                              std::optional<std::string> thread_id);
asio::awaitable<std::expected<void, GmailError>> delete_draft_with_retry(const auth_retry::TokenAccess& tokens,
                                                                        std::string account_id, std::string draft_id);

}  // namespace brimlet::gmail::drafts
