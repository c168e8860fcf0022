#pragma once
// Sent-copy files: the raw bytes of a message waiting for its upload live in files of their own under the data
// root, named in the append_sent payload; removed once the upload is settled, or at start when no row names them.
#include <asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/pool.h"

namespace brimlet::mail::op_queue {

// <data root>/pending_append, or nothing before the data root is set.
std::optional<std::filesystem::path> blob_dir();

// Writes the bytes to a new private file in the blob folder and answers its absolute path. The file is complete
// on disk before the path is returned, so a row naming it never points at a cut or empty message.
std::expected<std::string, std::string> write_blob(std::string_view bytes);
std::expected<std::string, std::string> write_blob_in(const std::filesystem::path& dir, std::string_view bytes);

// The blob's bytes; a missing, unreadable or empty file is an error (an empty message is never uploaded).
std::expected<std::string, std::string> read_blob(const std::string& path);

namespace handlers {
// Deletes the blob; a missing file is not reported, any other failure is logged.
void remove_blob(const std::string& path);
}  // namespace handlers

// Deletes blob files that no append_sent row names. Files modified since this run started are spared: a sender
// of this run may have written one whose row is not committed yet, also before the clean-up began.
asio::awaitable<void> cleanup_orphan_blobs(db::pool::PoolHandle pool);
asio::awaitable<std::size_t> cleanup_orphan_blobs_in(db::pool::PoolHandle pool, std::filesystem::path dir);

}  // namespace brimlet::mail::op_queue
