#pragma once
// The message list and the conversation list, page by page, as the web UI fills them. Both only read.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"
#include "error/ipc_error.h"
#include "mail/storage/conversations.h"
#include "mail/storage/list_models.h"
#include "mail/storage/records.h"

namespace brimlet::commands::mail {

asio::awaitable<std::expected<std::vector<brimlet::mail::storage::Message>, error::IpcError>> list_messages(
    db::pool::PoolHandle pool, brimlet::mail::models::ListMessagesRequest request);

// A virtual mailbox has no conversation form: its conversation list is empty.
asio::awaitable<std::expected<std::vector<brimlet::mail::models::Conversation>, error::IpcError>>
list_conversations(db::pool::PoolHandle pool, brimlet::mail::models::ListMessagesRequest request);

// The line of a list call that took 300 ms or longer; nothing for a faster one.
std::optional<std::string> slow_list_line(std::string_view command, std::chrono::nanoseconds elapsed,
                                          std::size_t rows, std::size_t pool_idle_at_entry, std::size_t pool_size);

// Writes slow_list_line at info level, with the time since `started`.
void log_slow_list_ipc(std::string_view command, std::chrono::steady_clock::time_point started, std::size_t rows,
                       std::size_t pool_idle_at_entry, const db::pool::PoolHandle& pool);

}  // namespace brimlet::commands::mail
