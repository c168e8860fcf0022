#pragma once
// The small read-only views of the reading pane: a thread as seen from one folder, the one folder that stands for
// a message, the virtual mailboxes' counts and a folder's older-mail watermark.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"
#include "error/ipc_error.h"
#include "mail/storage/list_models.h"
#include "mail/storage/records.h"

namespace brimlet::commands::mail {

// Newest first; each message with the flags of its membership in `folder_id` when it has one, else of its best
// membership (Inbox first, an all-mail folder last).
asio::awaitable<std::expected<std::vector<brimlet::mail::storage::Message>, error::IpcError>> get_thread_messages(
    db::pool::PoolHandle pool, std::string thread_id, std::string folder_id,
    std::vector<brimlet::mail::models::HiddenThreadType> hidden);

asio::awaitable<std::expected<std::optional<std::string>, error::IpcError>> resolve_message_folder(
    db::pool::PoolHandle pool, std::string message_id);

struct VirtualMailboxCounts {
  std::int64_t unread = 0;
  std::int64_t flagged = 0;
};
asio::awaitable<std::expected<VirtualMailboxCounts, error::IpcError>> get_virtual_mailbox_counts(
    db::pool::PoolHandle pool, std::string account_id);

// 0 for a virtual mailbox and for a folder that has no watermark yet.
asio::awaitable<std::expected<std::int64_t, error::IpcError>> get_folder_sync_watermark(db::pool::PoolHandle pool,
                                                                                        std::string folder_id);

}  // namespace brimlet::commands::mail
