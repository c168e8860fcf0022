#pragma once
// The save panel as the mail-file commands use it: the suggestion cleaned and fitted to the panel, the panel
// opened in the download folder, the extension kept when the user typed a bare name, and never an existing file.
#include <asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "db/pool.h"

namespace brimlet::commands::mail {

// The chosen path, nothing when cancelled, or the panel's error text.
asio::awaitable<std::expected<std::optional<std::filesystem::path>, std::string>> pick_save_path(
    db::pool::PoolHandle pool, std::string default_name);

// Hands a file or folder to its default application; INTERNAL "error.mail.attachment_failed" when the opener
// cannot be started.
std::expected<void, std::string> open_with_default_app(const std::filesystem::path& path);

}  // namespace brimlet::commands::mail
