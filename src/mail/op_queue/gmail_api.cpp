#include "mail/op_queue/gmail_api.h"

#include <charconv>

namespace brimlet::mail::op_queue {
namespace {

constexpr std::string_view kUnavailable = "transport: gmail client not available";

class UnavailableGmailApi final : public GmailApi {
 public:
  asio::awaitable<std::expected<GmailSession, GmailError>> client(db::pool::PoolHandle, std::string) override {
    co_return std::unexpected(GmailError::network(std::string(kUnavailable)));
  }
  asio::awaitable<std::expected<void, GmailError>> modify(db::pool::PoolHandle, std::string, std::string,
                                                          std::vector<std::string>, std::vector<std::string>) override {
    co_return std::unexpected(GmailError::network(std::string(kUnavailable)));
  }
  asio::awaitable<std::expected<void, GmailError>> batch_modify(db::pool::PoolHandle, std::string,
                                                                std::vector<std::string>, std::vector<std::string>,
                                                                std::vector<std::string>) override {
    co_return std::unexpected(GmailError::network(std::string(kUnavailable)));
  }
  asio::awaitable<std::expected<void, GmailError>> batch_delete(db::pool::PoolHandle, std::string,
                                                                std::vector<std::string>) override {
    co_return std::unexpected(GmailError::network(std::string(kUnavailable)));
  }
  asio::awaitable<std::expected<std::pair<std::uint64_t, bool>, sync::provider::SyncError>> reapply(
      db::pool::PoolHandle, std::string, std::vector<std::string>, std::optional<rt::CancellationToken>) override {
    co_return std::unexpected(sync::provider::SyncError::connection("gmail client not available"));
  }
  asio::awaitable<std::expected<std::vector<std::string>, GmailError>> label_ids(db::pool::PoolHandle, std::string,
                                                                                std::string) override {
    co_return std::unexpected(GmailError::network(std::string(kUnavailable)));
  }
};

}  // namespace

std::string GmailError::payload() const {
  if (kind == Kind::HttpStatus) return std::to_string(status) + ": " + message;
  return message;
}

std::string GmailError::display() const {
  switch (kind) {
    case Kind::HttpStatus: return "gmail.http: " + payload();
    case Kind::Network: return "gmail.network: " + message;
    case Kind::Local: return "gmail.local: " + message;
    case Kind::Auth: return "gmail.auth: " + message;
    case Kind::RateLimited: return "gmail.rate_limited: " + message;
    case Kind::NotFound: return "gmail.not_found: " + message;
    case Kind::Gone: return "gmail.gone: " + message;
    case Kind::Parse: return "gmail.parse: " + message;
    case Kind::ServiceDisabled: return "gmail.service_disabled: " + message;
    case Kind::Cancelled: return message;
  }
  return message;
}

std::optional<std::chrono::milliseconds> GmailError::retry_after() const {
  if (kind != Kind::RateLimited) return std::nullopt;
  constexpr std::string_view marker = "[retry_after=";
  auto at = message.find(marker);
  if (at == std::string::npos) return std::nullopt;
  const char* begin = message.data() + at + marker.size();
  const char* end = message.data() + message.size();
  long long ms = 0;
  auto [ptr, ec] = std::from_chars(begin, end, ms);
  if (ec != std::errc() || ptr == begin || ms < 0 || std::string_view(ptr, end - ptr).substr(0, 2) != "ms")
    return std::nullopt;
  return std::chrono::milliseconds(ms);
}

std::shared_ptr<GmailApi> unavailable_gmail_api() { return std::make_shared<UnavailableGmailApi>(); }

}  // namespace brimlet::mail::op_queue
