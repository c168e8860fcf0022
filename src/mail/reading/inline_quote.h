#pragma once
// Preparing a stored message's HTML and inline files for the compose window, which cannot show "cid:" references
// or links of the retired inline scheme. None of these report a failure: what cannot be converted stays as it was.
#include <asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"
#include "mail/reading/neighbours.h"

namespace brimlet::mail::reading {

// Legacy links back to "cid:" (from the rows, then from the message's own inline folder as data: URLs when
// `attachments_folder` is given), then every "cid:" reference of a raster image to a data: URL carrying the
// image's Base64 text. HTML without either kind of reference is returned without touching the database.
asio::awaitable<std::string> resolve_inline_cid_urls(
    db::pool::PoolHandle pool, std::string message_id, std::optional<std::filesystem::path> attachments_folder,
    std::string html, std::shared_ptr<InlineImageLoader> loader = installed_inline_image_loader());

// Downloads, one after another, every inline part of the message that the inline loader cannot supply; each
// failure is logged and the next part is tried.
asio::awaitable<void> ensure_inline_binaries_cached(
    db::pool::PoolHandle pool, std::string message_id,
    std::shared_ptr<InlineImageLoader> loader = installed_inline_image_loader(),
    std::shared_ptr<AttachmentCache> cache = installed_attachment_cache());

struct MissingInlinePart {
  std::string attachment_id;
  std::string content_id;
  bool operator==(const MissingInlinePart&) const = default;
};

// Inline parts with a content id whose bytes are neither in the row nor in a file; empty on a database failure,
// so that a caller downloads nothing.
asio::awaitable<std::vector<MissingInlinePart>> draft_inline_binaries_missing(db::pool::PoolHandle pool,
                                                                              std::string message_id);

}  // namespace brimlet::mail::reading
