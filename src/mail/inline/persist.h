#pragma once
// Writing the inline images of a message to files and linking them to their attachment rows, and the settling
// step every server body fetch runs after saving the body.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/pool.h"
#include "mail/storage/bodies.h"
#include "mime_parser/mail/parser.h"

namespace brimlet::mail::inline_images {

using InlineImageData = mime_parser::mail::InlineImageData;
// (attachment row id, content id) of a locally authored message's rows that may receive a file.
using LocalRows = std::vector<std::pair<std::string, std::string>>;

asio::awaitable<bool> is_local_authored(db::pool::PoolHandle pool, std::string message_id, bool is_draft);
asio::awaitable<bool> is_local_authored_by_id(db::pool::PoolHandle pool, std::string message_id);

// Writes each image to a new file and links it: to the given local rows, or (without them) to the server
// message's row of that image under the write guard. Returns the number of images that failed; the only error
// is a folder that cannot be made.
asio::awaitable<std::expected<std::uint64_t, std::string>> persist_inline_images(
    db::pool::PoolHandle pool, std::filesystem::path data_root, std::string message_id,
    std::vector<InlineImageData> images, storage::ServerWriteGuard guard, std::optional<LocalRows> local_rows);

// After a server body was saved: files for its inline images, then the body's references marked resolved when
// every image was linked.
asio::awaitable<std::expected<void, std::string>> settle_after_body_fetch(
    db::pool::PoolHandle pool, std::string message_id, std::vector<InlineImageData> images,
    storage::ServerWriteGuard guard, std::optional<std::filesystem::path> data_root);

}  // namespace brimlet::mail::inline_images
