#pragma once
// The reading commands' bodies. Each takes what it needs of the running program (pool, app handle, data-root
// lookup) so that it is tested without the process.
#include <asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"
#include "error/ipc_error.h"
#include "mail/reading/neighbours.h"
#include "mail/storage/bodies.h"
#include "mail/storage/records.h"
#include "platform/app_handle.h"

namespace brimlet::commands::mail {

// The data root, or INTERNAL "error.mail.body_fetch_failed" / "error.internal: data root not initialized".
using DataRootLookup = std::function<std::expected<std::filesystem::path, error::IpcError>()>;
DataRootLookup process_data_root();

// One message with its body, downloaded on first open.
asio::awaitable<std::expected<brimlet::mail::storage::MessageDetail, error::IpcError>> get_message_with_context(
    db::pool::PoolHandle pool, std::optional<platform::AppHandle> app, std::string message_id,
    DataRootLookup data_root);

// The message's attachment rows, inline parts included, in numeric part order; an unknown message has none. A
// store failure is INTERNAL with the key and detail of its text.
asio::awaitable<std::expected<std::vector<brimlet::mail::storage::Attachment>, error::IpcError>>
list_attachments_with_context(db::pool::PoolHandle pool, std::string message_id);

// The path of a local file with the attachment's bytes; the cache's error is answered unchanged.
asio::awaitable<std::expected<std::string, error::IpcError>> download_attachment_with_context(
    db::pool::PoolHandle pool, std::string attachment_id,
    std::shared_ptr<brimlet::mail::reading::AttachmentCache> cache);

}  // namespace brimlet::commands::mail
