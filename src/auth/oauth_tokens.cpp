/*
 * Forwards token requests to whichever OAuthTokenSource is installed process-wide. The shared
 * pointer to it is guarded by g_source_mutex and is never null, since a default that fails each
 * request stands in when none is installed. Each forwarding call copies the pointer under the
 * lock, releases the lock and only then awaits the source. A replacement therefore affects later
 * calls, while those under way finish on the source they began with.
 */
#include "auth/oauth_tokens.h"

#include <mutex>
#include <utility>

namespace brimlet::auth {
namespace {

class UnavailableTokenSource final : public OAuthTokenSource {
 public:
  asio::awaitable<std::expected<std::string, error::IpcError>> get_valid_access_token(db::pool::PoolHandle,
                                                                                     std::string,
                                                                                     std::string) override {
    co_return std::unexpected(token_service_unavailable());
  }
  asio::awaitable<std::expected<void, error::IpcError>> force_expire_token_if_stale(db::pool::PoolHandle,
                                                                                   std::string, std::string,
                                                                                   std::string) override {
    co_return std::unexpected(token_service_unavailable());
  }
};

std::mutex g_source_mutex;

// Hands out a reference to the shared pointer itself, so callers must hold g_source_mutex while
// they use it. The function-local static is built on first use, which lets an install run during
// static initialisation.
std::shared_ptr<OAuthTokenSource>& installed_source() {
  static std::shared_ptr<OAuthTokenSource> source = std::make_shared<UnavailableTokenSource>();
  return source;
}

// Returns a copy, so the lock ends here and is not held while a coroutine is suspended.
std::shared_ptr<OAuthTokenSource> current_source() {
  std::lock_guard lock(g_source_mutex);
  return installed_source();
}

}  // namespace

error::IpcError token_service_unavailable() {
  return error::IpcError::internal_with_detail(std::string(error::kUnknownKey),
                                               "the OAuth token service is not available");
}

void install_token_source(std::shared_ptr<OAuthTokenSource> source) {
  // Null is replaced before it is stored, because the forwarding functions dereference the source
  // without a check.
  if (!source) source = std::make_shared<UnavailableTokenSource>();
  std::lock_guard lock(g_source_mutex);
  // When no call still holds the previous source, it is destroyed here with the mutex held, so its
  // destructor must not ask for or install a source: the mutex is not recursive.
  installed_source() = std::move(source);
}

asio::awaitable<std::expected<std::string, error::IpcError>> get_valid_access_token(db::pool::PoolHandle pool,
                                                                                   std::string account_id,
                                                                                   std::string service) {
  // The source is held for the whole call, so a concurrent install cannot destroy it mid-flight.
  const auto source = current_source();
  co_return co_await source->get_valid_access_token(std::move(pool), std::move(account_id), std::move(service));
}

asio::awaitable<std::expected<void, error::IpcError>> force_expire_token_if_stale(db::pool::PoolHandle pool,
                                                                                 std::string account_id,
                                                                                 std::string service,
                                                                                 std::string refused_token) {
  // Held in this coroutine's frame until the inner call ends. An asio awaitable starts when
  // awaited, so the source is chosen then and not when the function is called.
  const auto source = current_source();
  co_return co_await source->force_expire_token_if_stale(std::move(pool), std::move(account_id),
                                                         std::move(service), std::move(refused_token));
}

}  // namespace brimlet::auth
