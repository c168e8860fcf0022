#include "gmail/send.h"

namespace brimlet::gmail::send {

asio::awaitable<std::expected<GmailSendResponse, GmailError>> send_raw_with_retry(
    const auth_retry::TokenAccess& tokens, std::string account_id, std::shared_ptr<const std::string> bytes,
    std::optional<std::string> thread_id) {
  auto op = [bytes = std::move(bytes), thread_id = std::move(thread_id)](
                GmailClient c) -> asio::awaitable<std::expected<GmailSendResponse, GmailError>> {
    auto sent = co_await c.send_raw(*bytes, thread_id);
    co_return sent;
  };
  auto sent = co_await auth_retry::with_auth_retry_value<GmailSendResponse>(tokens, std::move(account_id), "send",
                                                                            std::move(op));
  co_return sent;
}

}  // namespace brimlet::gmail::send

namespace brimlet::gmail::send_as {

asio::awaitable<std::expected<std::vector<GmailSendAsEntry>, GmailError>> list_send_as_with_retry(
    const auth_retry::TokenAccess& tokens, std::string account_id) {
  auto op = [](GmailClient c) -> asio::awaitable<std::expected<std::vector<GmailSendAsEntry>, GmailError>> {
    auto list = co_await c.list_send_as();
    if (!list) co_return std::unexpected(std::move(list.error()));
    co_return std::move(list->send_as);
  };
  auto entries = co_await auth_retry::with_auth_retry_value<std::vector<GmailSendAsEntry>>(
      tokens, std::move(account_id), "send_as", std::move(op));
  co_return entries;
}

}  // namespace brimlet::gmail::send_as
