#include "sync/gmail_provider/single_ops.h"

#include <memory>

#include "gmail/parse.h"
#include "mail/storage/common.h"
#include "mime_parser/mail/parser.h"

namespace brimlet::sync::gmail_provider {

asio::awaitable<std::expected<std::string, SyncError>> fetch_message_raw(GmailApiSyncProvider& provider,
                                                                         std::string account_id, std::string gmail_id) {
  auto bytes = std::make_shared<std::string>();
  GmailApiSyncProvider::Operation read = [gmail_id, bytes](
                                             gmail::GmailClient client) -> asio::awaitable<std::expected<void, SyncError>> {
    auto raw = co_await client.get_message_raw(gmail_id);
    if (!raw) co_return std::unexpected(raw.error().to_sync_error());
    auto decoded = gmail::parse::decode_raw(raw->raw);
    if (!decoded) co_return std::unexpected(decoded.error().to_sync_error());
    *bytes = std::move(*decoded);
    co_return std::expected<void, SyncError>{};
  };
  auto done = co_await provider.with_auth_retry(std::move(account_id), std::move(read));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::move(*bytes);
}

asio::awaitable<std::expected<imap_provider::FetchBodyResult, SyncError>> fetch_message_body(
    GmailApiSyncProvider& provider, std::string account_id, std::string gmail_id) {
  auto raw = co_await fetch_message_raw(provider, std::move(account_id), std::move(gmail_id));
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  auto parsed = mime_parser::mail::parse_all_with(*raw);
  imap_provider::FetchBodyResult result;
  result.body_id = mail::storage::new_id();
  result.created_at = mail::storage::now_text();
  result.html = std::move(parsed.body_html);
  result.text = std::move(parsed.body_text);
  result.attachments = std::move(parsed.header.attachments);
  result.inline_images = std::move(parsed.inline_images);
  result.invite_type = std::move(parsed.header.invite_type);
  result.has_attachments = parsed.header.has_attachments;
  co_return result;
}

}  // namespace brimlet::sync::gmail_provider
