#pragma once
// A stored message's inline images in the form a compose request carries them: from the row's stored bytes, its
// local file, or a file still on disk that the row no longer names. Rows without bytes are left out.
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"
#include "mail/compose/request.h"

namespace brimlet::mail::outbox {

// "error.mail.outbox_failed: load inline ..." when the rows cannot be read. `data_root` defaults to the
// process's data root (no orphan recovery without one).
asio::awaitable<std::expected<std::vector<compose::InlineImageEntry>, std::string>> load_inline_images(
    db::pool::PoolHandle pool, std::string message_id, std::optional<std::filesystem::path> data_root);

// [{"content_id", "filename", "mime_type", "base64"}, ...] as the compose window takes them.
nlohmann::ordered_json inline_entries_json(const std::vector<compose::InlineImageEntry>& entries);

// Makes the loader above the one the reading side uses.
void install_inline_image_loader();

}  // namespace brimlet::mail::outbox
