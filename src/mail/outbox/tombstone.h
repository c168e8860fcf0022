#pragma once
// A Gmail draft whose server copy could not be deleted: the row stays (so the next sync does not bring the draft
// back as new) but leaves every folder and the search index and is marked deleted.
#include <asio/awaitable.hpp>

#include <expected>
#include <string>

#include "db/pool.h"

namespace brimlet::mail::outbox {

// Not one transaction: each step stands on its own. Failure texts begin "error.mail.outbox_failed: tombstone".
asio::awaitable<std::expected<void, std::string>> tombstone_gmail_draft(db::pool::PoolHandle pool,
                                                                        std::string message_id);

}  // namespace brimlet::mail::outbox
