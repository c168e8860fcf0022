#include "sync/imap_provider/sessions.h"

#include "logging/log.h"
#include "mail/imap_client/caps.h"
#include "mail/imap_pool/imap_pool.h"
#include "mail/storage/folders.h"
#include "rt/timeout.h"
#include "sync/imap_provider/reconcile.h"

namespace brimlet::sync::imap_provider {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::sync::imap_provider";

std::int64_t ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

SemaphoreMap& MUTATION_SESSION_SEMAPHORES() {
  static SemaphoreMap map;
  return map;
}

SemaphoreMap& ADHOC_SESSION_SEMAPHORES() {
  static SemaphoreMap map;
  return map;
}

std::shared_ptr<rt::Semaphore> session_semaphore(SemaphoreMap& map, const std::string& account_id) {
  std::lock_guard lock(map.mutex);
  auto& entry = map.semaphores[account_id];
  if (!entry) entry = std::make_shared<rt::Semaphore>(kSessionsPerAccount);
  return entry;
}

asio::awaitable<rt::SemaphorePermit> acquire_mutation_session_permit(std::string account_id) {
  auto semaphore = session_semaphore(MUTATION_SESSION_SEMAPHORES(), account_id);
  auto permit = co_await semaphore->acquire();
  co_return permit;
}

bool selection_holds(const mail::imap_client::ImapSession& session, const mail::storage::Folder& folder,
                     std::optional<std::uint32_t> uid_validity) {
  const auto& selection = session.selection();
  return uid_validity && selection && selection->mailbox == folder.full_path && selection->uid_validity == uid_validity;
}

asio::awaitable<std::expected<std::pair<mail::imap_client::ImapSession, std::optional<std::uint32_t>>, SyncError>>
checkout_selected(db::pool::PoolHandle pool, std::string account_id, mail::storage::Folder folder) {
  // A parked session's liveness NOOP and the SELECT go out together: one round trip before the caller's own work.
  auto checked = co_await mail::imap_pool::checkout_selecting(pool, account_id, folder.full_path);
  if (!checked) co_return std::unexpected(checked.error());
  auto& session = checked->first;
  auto& selected = checked->second;
  if (!selected) {
    mail::imap_pool::release(std::move(session), account_id, false);
    co_return std::unexpected(SyncError::protocol(selected.error()));
  }
  auto same = co_await reconcile::abort_fetch_on_uidvalidity_change(selected->uid_validity, pool, folder.id,
                                                                    folder.name);
  if (!same) {
    mail::imap_pool::release(std::move(session), account_id, false);
    co_return std::unexpected(same.error());
  }
  co_return std::pair{std::move(session), selected->uid_validity};
}

asio::awaitable<std::expected<SelectedSession, SyncError>> open_selected_with(
    db::pool::PoolHandle pool, std::string account_id, std::string folder_id, std::shared_ptr<rt::Semaphore> semaphore,
    rt::Clock& clock) {
  const auto started = std::chrono::steady_clock::now();
  auto folder = co_await mail::storage::get_folder(pool, folder_id);
  if (!folder) co_return std::unexpected(SyncError::storage(folder.error()));
  if (!*folder || (*folder)->account_id != account_id) {
    co_return std::unexpected(SyncError::storage("error.sync.folder_not_found: " + folder_id));
  }
  const std::string label = "account=" + account_id + " folder=" + folder_id;
  const auto folder_ms = ms_since(started);

  const auto wait_start = clock.now();
  auto permit = co_await rt::with_timeout(semaphore->acquire(), kPermitWait, clock);
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - wait_start);
  if (waited >= kSlowPermitWait) logging::warn(kTarget, "[Imap] ad-hoc permit 대기 {}s {}", waited.count(), label);
  if (!permit) {
    co_return std::unexpected(
        SyncError::connection("error.network.imap_busy: adhoc permit timeout " + std::to_string(kPermitWait.count()) + "s"));
  }
  const auto permit_ms = ms_since(started) - folder_ms;

  auto checked = co_await checkout_selected(pool, account_id, **folder);
  if (!checked) co_return std::unexpected(checked.error());  // the permit goes back here
  const auto total = ms_since(started);
  const auto level = total >= 1000 ? logging::Level::info : logging::Level::debug;
  logging::log(level, kTarget, "[Imap] open_selected folder={} get_folder={}ms permit={}ms checkout+select={}ms total={}ms",
               folder_id, folder_ms, permit_ms, total - folder_ms - permit_ms, total);
  co_return SelectedSession{std::move(checked->first), std::move(**folder), std::move(*permit), checked->second};
}

asio::awaitable<std::expected<SelectedSession, SyncError>> open_adhoc_selected(db::pool::PoolHandle pool,
                                                                               std::string account_id,
                                                                               std::string folder_id,
                                                                               rt::Clock& clock) {
  auto semaphore = session_semaphore(ADHOC_SESSION_SEMAPHORES(), account_id);
  auto opened = co_await open_selected_with(std::move(pool), std::move(account_id), std::move(folder_id),
                                            std::move(semaphore), clock);
  co_return opened;
}

}  // namespace brimlet::sync::imap_provider
