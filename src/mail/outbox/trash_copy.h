#pragma once
// A draft kept in the Trash copied to the server's Trash through the operation queue: the message is built and
// written as a blob, and the append is queued in the same transaction that gives the row its Message-ID. That
// Message-ID marks the copy as queued, so a second call queues nothing.
#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "db/pool.h"

namespace brimlet::mail::outbox {

enum class TrashUpload { queued, already_queued, not_a_trash_copy };

using BlobWriter = std::function<std::expected<std::string, std::string>(std::string_view bytes)>;

// The outcome, or a keyed failure text. Every blob this call wrote and did not hand to the queue is deleted.
asio::awaitable<std::expected<TrashUpload, std::string>> upload_trashed_draft_with(db::pool::PoolHandle pool,
                                                                                 std::string account_id,
                                                                                 std::string message_id,
                                                                                 BlobWriter write_blob);

}  // namespace brimlet::mail::outbox
