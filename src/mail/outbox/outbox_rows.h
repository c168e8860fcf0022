#pragma once
// Composed messages entering the Outbox: a new row written from a compose request, the new content of a draft
// row that may still be edited, and the promotion of a saved draft (or a failed send) into the Outbox for sending.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

#include "db/pool.h"
#include "error/ipc_error.h"
#include "mail/compose/request.h"

namespace brimlet::mail::outbox {

// Without `existing_id` a new row in `sync_status`; with it the row's new content (refused unless it is a draft or
// a server draft outside the Trash). The id written; NOT_FOUND "error.mail.draft_not_editable" when `existing_id`
// names no row of `account_id`, else the lower layer's keyed failure as the commands answer it.
asio::awaitable<std::expected<std::string, error::IpcError>> save_to_outbox(db::pool::PoolHandle pool,
                                                                            std::string account_id,
                                                                            const compose::ComposeRequest& request,
                                                                            std::string sync_status,
                                                                            std::optional<std::string> existing_id);

// Takes the account's "imap-draft-push" lock (waiting at most `lock_wait`), then in one transaction rewrites the
// row from the request and moves it from the Drafts folder into the Outbox. NOT_FOUND as save_to_outbox for an id of
// no row of `account_id`, else the keyed refusal.
asio::awaitable<std::expected<void, error::IpcError>> promote_draft_for_send(
    db::pool::PoolHandle pool, std::string account_id, std::string draft_id, const compose::ComposeRequest& request,
    std::chrono::milliseconds lock_wait = std::chrono::seconds(10));

}  // namespace brimlet::mail::outbox
