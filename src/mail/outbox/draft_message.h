#pragma once
// The message a stored draft stands for, as the server copies of drafts carry it: rebuilt from the row with the
// account's identity, Bcc kept, no Reply-To, accepted without recipients.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "db/pool.h"

namespace brimlet::mail::outbox {

// (email, display name) of the account; "error.mail.not_found: account=" + id when it has no row.
asio::awaitable<std::expected<std::pair<std::string, std::string>, std::string>> load_account_email_and_display_name(
    db::pool::PoolHandle pool, std::string account_id);

// The message bytes (CRLF lines) with the given Message-ID, or none (the builder's own is then left out).
asio::awaitable<std::expected<std::string, std::string>> build_draft_message(db::pool::PoolHandle pool,
                                                                            std::string account_id,
                                                                            std::string message_id,
                                                                            std::optional<std::string> header_id);

// For the IMAP Drafts folder and the Trash copy.
asio::awaitable<std::expected<std::string, std::string>> build_imap_draft_raw(db::pool::PoolHandle pool,
                                                                             std::string account_id,
                                                                             std::string message_id,
                                                                             std::string header_id);

}  // namespace brimlet::mail::outbox
