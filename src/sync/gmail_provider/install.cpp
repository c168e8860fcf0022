#include "sync/gmail_provider/install.h"

#include "sync/gmail_provider/pass.h"
#include "sync/neighbours.h"

namespace brimlet::sync::gmail_provider {

void install_gmail_sync() {
  auto& n = neighbours::get();
  n.gmail_sync_account = [](db::pool::PoolHandle pool, neighbours::OptApp app, std::string account_id,
                            rt::CancellationToken token)
      -> asio::awaitable<std::expected<neighbours::GmailSummary, SyncError>> {
    GmailApiSyncProvider provider = GmailApiSyncProvider(pool, app).with_cancel_token(std::move(token));
    auto status = co_await sync_account(provider, std::move(account_id));
    if (!status) co_return std::unexpected(std::move(status.error()));
    co_return neighbours::GmailSummary{status->success, static_cast<std::uint64_t>(status->mailboxes_synced),
                                       static_cast<std::uint64_t>(status->messages_synced), status->message};
  };
  n.discover_gmail_labels = [](db::pool::PoolHandle pool, std::string account_id, neighbours::OptApp app,
                               rt::CancellationToken token) -> neighbours::Outcome<neighbours::DomainCounts> {
    GmailApiSyncProvider provider = GmailApiSyncProvider(pool, app).with_cancel_token(std::move(token));
    auto found = co_await sync_folders_only(provider, std::move(account_id));
    if (!found) co_return std::unexpected(found.error().text());
    co_return neighbours::DomainCounts{.collections = *found};
  };
}

}  // namespace brimlet::sync::gmail_provider
