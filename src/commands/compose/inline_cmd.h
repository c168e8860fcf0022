#pragma once
// The inline images a compose window reopens a message with. A server draft whose images are not stored locally
// gets them fetched from its server copy first.
#include <asio/awaitable.hpp>

#include <expected>
#include <string>
#include <vector>

#include "db/pool.h"
#include "error/ipc_error.h"
#include "mail/compose/request.h"

namespace brimlet::commands::compose {

asio::awaitable<std::expected<std::vector<brimlet::mail::compose::InlineImageEntry>, error::IpcError>>
load_inline_images(db::pool::PoolHandle pool, std::string message_id);

// Fetches and stores a server draft's missing inline parts; never fails (problems are logged).
asio::awaitable<void> ensure_draft_inline_binaries(db::pool::PoolHandle pool, std::string message_id);

}  // namespace brimlet::commands::compose
