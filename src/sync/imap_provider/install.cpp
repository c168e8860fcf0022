#include "sync/imap_provider/install.h"

#include "mail/idle/neighbours.h"
#include "mail/imap_pool/imap_pool.h"
#include "sync/imap_provider/connect.h"
#include "sync/imap_provider/folder_sync.h"
#include "sync/imap_provider/idle_neighbours.h"
#include "sync/imap_provider/provider.h"
#include "sync/imap_seam.h"

namespace brimlet::sync::imap_provider {
namespace {

asio::awaitable<std::expected<std::vector<Folder>, SyncError>> sync_folders_seam(db::pool::PoolHandle pool,
                                                                                 std::string account_id,
                                                                                 rt::CancellationToken token) {
  ImapSyncProvider provider(std::move(pool), std::move(token));
  auto folders = co_await provider.sync_folders(std::move(account_id));
  co_return folders;
}

// The caller holds the folder lock.
asio::awaitable<std::expected<std::uint64_t, SyncError>> sync_folder_once_seam(db::pool::PoolHandle pool,
                                                                               std::string account_id, Folder folder,
                                                                               rt::CancellationToken token) {
  ImapSyncProvider provider(pool, token);
  auto session = co_await mail::imap_pool::checkout(pool, account_id);
  if (!session) co_return std::unexpected(session.error());
  auto pass = co_await folder_sync::sync_single_folder_with_session(account_id, token, *session, provider,
                                                                     std::move(folder));
  const bool reusable = pass.has_value() && !pass->session_poisoned && !session->poisoned();
  mail::imap_pool::release(std::move(*session), account_id, reusable);
  if (!pass) co_return std::unexpected(pass.error());
  co_return pass->saved;
}

}  // namespace

void install_imap_sync() {
  install_as_pool_connector();
  auto& seams = imap::seams();
  seams.sync_folders = sync_folders_seam;
  seams.sync_folder_once = sync_folder_once_seam;
  mail::idle::install_neighbours(sync_idle_neighbours(mail::idle::installed_neighbours()));
}

}  // namespace brimlet::sync::imap_provider
