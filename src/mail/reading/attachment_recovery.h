#pragma once
// Attachment rows that a body save lost: noticed from the has-attachments mark
// with no row behind it, restored from a fresh download, or the mark cleared
// when the server copy has no attachments at all.
#include <asio/awaitable.hpp>
#include <optional>
#include <vector>

#include "db/pool.h"
#include "mail/storage/bodies.h"
#include "mime_parser/mail/parser.h"
#include "platform/app_handle.h"

namespace brimlet::mail::reading {

// A synced, non-draft message marked as having attachments without a single
// attachment row. A database failure counts as nothing missing.
asio::awaitable<bool> attachment_rows_missing(db::pool::PoolHandle pool, storage::Message message);

// Stores the downloaded rows under the guard, or corrects the mark when there
// are none. False only when storing the rows failed.
asio::awaitable<bool> persist_recovered_attachments(db::pool::PoolHandle pool, storage::Message message,
                                                    std::vector<mime_parser::mail::ParsedAttachment> attachments,
                                                    storage::ServerWriteGuard guard,
                                                    std::optional<platform::AppHandle> app);

}  // namespace brimlet::mail::reading
