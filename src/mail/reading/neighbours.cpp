#include "mail/reading/neighbours.h"

#include <mutex>

namespace brimlet::mail::reading {
namespace {

class UnavailableInlineLoader final : public InlineImageLoader {
 public:
  asio::awaitable<std::expected<std::vector<InlineImageEntry>, std::string>> load_inline_images(
      db::pool::PoolHandle, std::string) override {
    co_return std::unexpected(std::string("inline image loader not available"));
  }
};

class UnavailableAttachmentCache final : public AttachmentCache {
 public:
  asio::awaitable<std::expected<std::string, error::IpcError>> fetch_and_cache_attachment(db::pool::PoolHandle,
                                                                                         std::string) override {
    co_return std::unexpected(attachment_cache_unavailable());
  }
};

std::mutex& slots_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<InlineImageLoader>& loader_slot() {
  static std::shared_ptr<InlineImageLoader> slot = std::make_shared<UnavailableInlineLoader>();
  return slot;
}
std::shared_ptr<AttachmentCache>& cache_slot() {
  static std::shared_ptr<AttachmentCache> slot = std::make_shared<UnavailableAttachmentCache>();
  return slot;
}

}  // namespace

error::IpcError attachment_cache_unavailable() {
  return error::IpcError::internal_with_detail("error.mail.attachment_failed",
                                               "attachment download cache not available");
}

void install_inline_image_loader(std::shared_ptr<InlineImageLoader> loader) {
  std::lock_guard lock(slots_mutex());
  loader_slot() = loader ? std::move(loader) : std::make_shared<UnavailableInlineLoader>();
}

std::shared_ptr<InlineImageLoader> installed_inline_image_loader() {
  std::lock_guard lock(slots_mutex());
  return loader_slot();
}

void install_attachment_cache(std::shared_ptr<AttachmentCache> cache) {
  std::lock_guard lock(slots_mutex());
  cache_slot() = cache ? std::move(cache) : std::make_shared<UnavailableAttachmentCache>();
}

std::shared_ptr<AttachmentCache> installed_attachment_cache() {
  std::lock_guard lock(slots_mutex());
  return cache_slot();
}

}  // namespace brimlet::mail::reading
