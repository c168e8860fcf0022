#pragma once
// The operation queue's Gmail calls as the program makes them: label changes and deletions as single writes with
// one renewal after a refused token, a message's current labels, and the re-apply that brings refused changes
// back to the server's state.
#include <memory>
#include <optional>

#include "gmail/auth_retry.h"
#include "mail/op_queue/gmail_api.h"
#include "platform/app_handle.h"

namespace brimlet::sync::gmail_provider {

class RealGmailApi final : public mail::op_queue::GmailApi {
 public:
  explicit RealGmailApi(std::optional<platform::AppHandle> app);
  // Tokens from `tokens` instead of the token store (tests); `tokens` of each pool is made by `make_tokens`.
  using TokenSource = std::function<gmail::auth_retry::TokenAccess(db::pool::PoolHandle)>;
  RealGmailApi(std::optional<platform::AppHandle> app, TokenSource make_tokens);

  asio::awaitable<std::expected<mail::op_queue::GmailSession, gmail::GmailError>> client(
      db::pool::PoolHandle pool, std::string account_id) override;
  asio::awaitable<std::expected<void, gmail::GmailError>> modify(db::pool::PoolHandle pool, std::string account_id,
                                                                 std::string id, std::vector<std::string> add,
                                                                 std::vector<std::string> remove) override;
  asio::awaitable<std::expected<void, gmail::GmailError>> batch_modify(db::pool::PoolHandle pool,
                                                                       std::string account_id,
                                                                       std::vector<std::string> ids,
                                                                       std::vector<std::string> add,
                                                                       std::vector<std::string> remove) override;
  asio::awaitable<std::expected<void, gmail::GmailError>> batch_delete(db::pool::PoolHandle pool,
                                                                       std::string account_id,
                                                                       std::vector<std::string> ids) override;
  asio::awaitable<std::expected<std::pair<std::uint64_t, bool>, provider::SyncError>> reapply(
      db::pool::PoolHandle pool, std::string account_id, std::vector<std::string> ids,
      std::optional<rt::CancellationToken> cancel) override;
  asio::awaitable<std::expected<std::vector<std::string>, gmail::GmailError>> label_ids(db::pool::PoolHandle pool,
                                                                                       std::string account_id,
                                                                                       std::string id) override;

 private:
  std::optional<platform::AppHandle> app_;
  TokenSource make_tokens_;
};

}  // namespace brimlet::sync::gmail_provider
