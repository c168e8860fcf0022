#pragma once
// What the reading side asks of two neighbours that live elsewhere: the outbox's loader of a message's inline
// images (the form a compose request carries them in) and the attachment download cache, which makes one part
// available as a local file. Each is reached through a process-wide source that its owner installs; until then
// every call fails naming the missing service, never with an invented answer.
#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "db/pool.h"
#include "error/ipc_error.h"
#include "mail/compose/request.h"

namespace brimlet::mail::reading {

using compose::InlineImageEntry;

class InlineImageLoader {
 public:
  virtual ~InlineImageLoader() = default;
  // The message's inline images from the rows' stored content or their files; a failure text otherwise.
  virtual asio::awaitable<std::expected<std::vector<InlineImageEntry>, std::string>> load_inline_images(
      db::pool::PoolHandle pool, std::string message_id) = 0;
};

class AttachmentCache {
 public:
  virtual ~AttachmentCache() = default;
  // The path of a local file holding the attachment's bytes, downloading the part first when needed.
  // "error.mail.not_found" when the row or its message is gone, otherwise "error.mail.attachment_failed".
  virtual asio::awaitable<std::expected<std::string, error::IpcError>> fetch_and_cache_attachment(
      db::pool::PoolHandle pool, std::string attachment_id) = 0;
};

// nullptr puts the failing default back.
void install_inline_image_loader(std::shared_ptr<InlineImageLoader> loader);
std::shared_ptr<InlineImageLoader> installed_inline_image_loader();
void install_attachment_cache(std::shared_ptr<AttachmentCache> cache);
std::shared_ptr<AttachmentCache> installed_attachment_cache();

// The failure of the attachment cache while none is installed: INTERNAL "error.mail.attachment_failed" naming it.
error::IpcError attachment_cache_unavailable();

}  // namespace brimlet::mail::reading
