#pragma once
// The folder generation guard: the UIDs a fetch is about to use name the stored messages only while the server's
// UIDVALIDITY equals the one stored for the folder. The clean-up of a new generation is the folder pass's job.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "db/pool.h"
#include "sync/sync_error.h"

namespace brimlet::sync::imap_provider::reconcile {

using provider::SyncError;

inline constexpr std::string_view kUidValidityChanged = "error.sync.uidvalidity_changed: ";

// The stored UIDVALIDITY; nothing for a missing row or a NULL value.
asio::awaitable<std::expected<std::optional<std::int64_t>, SyncError>> db_folder_generation(
    db::pool::PoolHandle pool, std::string folder_id);

// Success only when both values are known and equal; otherwise Protocol "error.sync.uidvalidity_changed: " +
// the folder name.
asio::awaitable<std::expected<void, SyncError>> abort_fetch_on_uidvalidity_change(
    std::optional<std::uint32_t> server_uid_validity, db::pool::PoolHandle pool, std::string folder_id,
    std::string folder_name);

}  // namespace brimlet::sync::imap_provider::reconcile
