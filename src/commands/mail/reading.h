#pragma once
// The reading commands' bodies. Each takes what it needs of the running program (pool, app handle, data-root
// lookup) so that it is tested without the process.
#include <asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "db/pool.h"
#include "error/ipc_error.h"
#include "mail/storage/bodies.h"
#include "platform/app_handle.h"

namespace brimlet::commands::mail {

// The data root, or INTERNAL "error.mail.body_fetch_failed" / "error.internal: data root not initialized".
using DataRootLookup = std::function<std::expected<std::filesystem::path, error::IpcError>()>;
DataRootLookup process_data_root();

// One message with its body, downloaded on first open.
asio::awaitable<std::expected<brimlet::mail::storage::MessageDetail, error::IpcError>> get_message_with_context(
    db::pool::PoolHandle pool, std::optional<platform::AppHandle> app, std::string message_id,
    DataRootLookup data_root);

}  // namespace brimlet::commands::mail
