/*
 * Holds the one Gmail implementation the queue shares, together with the fallback that fails each
 * call until a real one is put in place. The slot is created already filled with a fallback
 * object, so a reader gets a usable pointer even before the first install. Installing and reading
 * go through the same mutex, and a reader leaves with its own shared_ptr, so replacing the
 * implementation does not destroy one that a running call still holds.
 */
#include "mail/op_queue/gmail_api.h"

#include <mutex>


namespace brimlet::mail::op_queue {
namespace {

constexpr std::string_view kUnavailable = "gmail client not available";

GmailError unavailable() { return GmailError::transport(gmail::TransportStage::transport, std::string(kUnavailable)); }

class UnavailableGmailApi final : public GmailApi {
 public:
  asio::awaitable<std::expected<GmailSession, GmailError>> client(db::pool::PoolHandle, std::string) override {
    co_return std::unexpected(unavailable());
  }
  asio::awaitable<std::expected<void, GmailError>> modify(db::pool::PoolHandle, std::string, std::string,
                                                          std::vector<std::string>, std::vector<std::string>) override {
    co_return std::unexpected(unavailable());
  }
  asio::awaitable<std::expected<void, GmailError>> batch_modify(db::pool::PoolHandle, std::string,
                                                                std::vector<std::string>, std::vector<std::string>,
                                                                std::vector<std::string>) override {
    co_return std::unexpected(unavailable());
  }
  asio::awaitable<std::expected<void, GmailError>> batch_delete(db::pool::PoolHandle, std::string,
                                                                std::vector<std::string>) override {
    co_return std::unexpected(unavailable());
  }
  asio::awaitable<std::expected<std::pair<std::uint64_t, bool>, sync::provider::SyncError>> reapply(
      db::pool::PoolHandle, std::string, std::vector<std::string>, std::optional<rt::CancellationToken>) override {
    // reapply reports a SyncError instead of a GmailError, so it can't share unavailable() and
    // builds its own connection error.
    co_return std::unexpected(sync::provider::SyncError::connection("gmail client not available"));
  }
  asio::awaitable<std::expected<std::vector<std::string>, GmailError>> label_ids(db::pool::PoolHandle, std::string,
                                                                                std::string) override {
    co_return std::unexpected(unavailable());
  }
};

std::mutex& installed_api_mutex() {
  static std::mutex m;
  return m;
}
// Hands out a reference to the slot itself, so callers must hold installed_api_mutex() for as long
// as they use it.
std::shared_ptr<GmailApi>& installed_api_slot() {
  static std::shared_ptr<GmailApi> slot = std::make_shared<UnavailableGmailApi>();
  return slot;
}

}  // namespace

std::shared_ptr<GmailApi> unavailable_gmail_api() { return std::make_shared<UnavailableGmailApi>(); }

void install_gmail_api(std::shared_ptr<GmailApi> api) {
  std::lock_guard lock(installed_api_mutex());
  // unavailable_gmail_api() does not take the mutex, so calling it with the lock held cannot
  // deadlock.
  installed_api_slot() = api ? std::move(api) : unavailable_gmail_api();
}

std::shared_ptr<GmailApi> installed_gmail_api() {
  std::lock_guard lock(installed_api_mutex());
  return installed_api_slot();
}

}  // namespace brimlet::mail::op_queue
