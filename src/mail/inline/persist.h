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

// One file per image, in image order, or why it could not be written.
using WrittenFiles = std::vector<std::expected<std::filesystem::path, std::string>>;

// Writes the files of a server message's inline images into its inline folder ahead of linking them, so that a
// caller can let their flushes run beside its database work: each file is flushed, then the folder once. The
// only error is a folder that cannot be made.
asio::awaitable<std::expected<WrittenFiles, std::string>> write_inline_files(std::filesystem::path data_root,
                                                                             std::string message_id,
                                                                             std::vector<InlineImageData> images);
// Removes files written ahead that will not be linked (the body they belonged to was not saved).
asio::awaitable<void> discard_inline_files(WrittenFiles files);

// Writes each image to a new file and links it: to the given local rows, or (without them) to the server
// message's row of that image under the write guard. Returns the number of images that failed; the only error
// is a folder that cannot be made. With `written` (server rows only), the files written ahead are linked instead.
asio::awaitable<std::expected<std::uint64_t, std::string>> persist_inline_images(
    db::pool::PoolHandle pool, std::filesystem::path data_root, std::string message_id,
    std::vector<InlineImageData> images, storage::ServerWriteGuard guard, std::optional<LocalRows> local_rows,
    std::optional<WrittenFiles> written = std::nullopt);

// After a server body was saved: files for its inline images, then the body's references marked resolved when
// every image was linked.
asio::awaitable<std::expected<void, std::string>> settle_after_body_fetch(
    db::pool::PoolHandle pool, std::string message_id, std::vector<InlineImageData> images,
    storage::ServerWriteGuard guard, std::optional<std::filesystem::path> data_root);

}  // namespace brimlet::mail::inline_images
