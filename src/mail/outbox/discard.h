#pragma once
// Throwing away a composed message: its server copy goes first (the Drafts copy, or the Gmail draft), then the
// local row. The row is deleted only while it is still a draft: a send that took it over meanwhile keeps it.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"
#include "error/ipc_error.h"

namespace brimlet::mail::outbox {

// The row's Gmail draft id when it may be discarded; NOT_FOUND, VALIDATION "error.mail.draft_not_editable" or the
// database error otherwise.
asio::awaitable<std::expected<std::optional<std::string>, error::IpcError>> validate_autosaved_draft(
    db::pool::PoolHandle pool, std::string account_id, std::string message_id);

// The folders the deleted row was in; none when the row is no longer a draft (nothing deleted).
asio::awaitable<std::expected<std::optional<std::vector<std::string>>, std::string>> hard_delete_autosaved_draft(
    db::pool::PoolHandle pool, std::string account_id, std::string message_id);

asio::awaitable<std::expected<void, error::IpcError>> discard_autosaved_draft(db::pool::PoolHandle pool,
                                                                             std::string account_id,
                                                                             std::string message_id);

}  // namespace brimlet::mail::outbox
