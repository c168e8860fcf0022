/*
 * Runs the sync steps of one Gmail account in a fixed order: folders, messages, housekeeping,
 * counts. sync_account and discover_gmail_folders are the entry points that take the mail lock and
 * wrap their work in with_auth_retry; sync_account_with and sync_folders_only do the work with a
 * client they are given and take no lock themselves. The label map built from the folder step
 * decides where messages go, so that step has to succeed before a message is read. Results leave
 * the retried operations through a shared slot, since an operation can return just success or an
 * error.
 */
#include "sync/gmail_provider/pass.h"

#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "platform/change_events.h"
#include "sync/gmail_provider/folders.h"
#include "sync/gmail_provider/history.h"
#include "sync/gmail_provider/housekeeping.h"
#include "sync/gmail_provider/meta_save.h"
#include "sync/gmail_provider/reconcile.h"
#include "sync/gmail_provider/window.h"
#include "sync/locks.h"

namespace brimlet::sync::gmail_provider {
namespace {

constexpr std::string_view kPassTarget = "brimlet_desktop_lib::sync::gmail_provider::pass";

}  // namespace

std::string pass_summary(std::int64_t folders, std::int64_t messages) {
  return "gmail sync: " + std::to_string(folders) + " folders, " + std::to_string(messages) + " messages";
}

asio::awaitable<std::expected<GmailSyncStatus, SyncError>> sync_account_with(GmailApiSyncProvider& provider,
                                                                             const gmail::GmailClient& client,
                                                                             std::string account_id,
                                                                             rt::CancellationToken token) {
  if (token.is_cancelled()) co_return std::unexpected(SyncError::account_stopped());
  auto folders = co_await sync_folders_with(provider, client, account_id);
  if (!folders) co_return std::unexpected(std::move(folders.error()));
  // Sent before the messages are read, so a listener can show the folders without waiting for a
  // long first sync.
  if (provider.app()) platform::emit_scoped_on_handle_with(*provider.app(), "mail", account_id, nlohmann::ordered_json::object());
  // Lives in this coroutine's frame and is passed by reference; that holds because each branch
  // below is awaited here before the frame ends.
  const LabelMap labels = label_map_of(*folders);

  // Decided before any message is read, so the history id handed to the first snapshot is older
  // than the reads that follow it.
  auto start = co_await sync_start(provider, client, account_id);
  if (!start) co_return std::unexpected(std::move(start.error()));
  // The 0 is a placeholder; all three cases assign a result.
  std::expected<std::uint64_t, SyncError> messages = 0;
  switch (start->kind) {
    case StartDecision::Kind::cursor:
      messages = co_await incremental_history_sync(provider, client, account_id, start->history_id, labels, token);
      break;
    case StartDecision::Kind::initial_snapshot:
      messages = co_await initial_full_sync(provider, client, account_id, labels, start->history_id, token);
      break;
    case StartDecision::Kind::no_baseline:
      logging::warn(kPassTarget, "[Gmail] 기준점 없이 중단된 초기 sync — reconcile 로 수렴 (account={})", account_id);
      // There is no history id to start from in this case, so none is passed and the whole mailbox
      // is compared instead.
      messages = co_await reconcile_full(provider, client, account_id, labels, token);
      break;
  }
  if (!messages) co_return std::unexpected(std::move(messages.error()));

  auto kept = co_await gmail_housekeeping(provider, account_id, token);
  if (!kept) co_return std::unexpected(std::move(kept.error()));
  // Comes after the message step and housekeeping, so that rows changed by either are counted. A
  // failure here is logged and does not undo a pass whose messages are already stored.
  auto counted = co_await refresh_folder_counts(provider, account_id);
  if (!counted)
    logging::warn(kPassTarget, "[Gmail] 폴더 카운트 갱신 실패 (격리, sync 결과 유지) account={}: {}", account_id,
                  counted.error());
  // A stop during the last steps is reported as a stopped account even though the messages read so
  // far stay saved.
  if (token.is_cancelled()) co_return std::unexpected(SyncError::account_stopped());
  const auto folder_count = static_cast<std::int64_t>(folders->size());
  const auto message_count = static_cast<std::int64_t>(*messages);
  co_return GmailSyncStatus{true, folder_count, message_count, pass_summary(folder_count, message_count)};
}

asio::awaitable<std::expected<GmailSyncStatus, SyncError>> sync_account(GmailApiSyncProvider& provider,
                                                                        std::string account_id) {
  // Taken before the wait for the lock, so a cancellation that arrives during the wait is seen by
  // the check after it.
  const rt::CancellationToken token = provider.cancel_token(account_id);
  auto lock = locks::domain_sync_lock(account_id, "mail");
  // Kept in a local until the function returns, which puts the repeated run after a refused token
  // under the same lock as the first.
  auto held = co_await lock->lock();
  if (token.is_cancelled()) co_return std::unexpected(SyncError::account_stopped());
  auto status = std::make_shared<std::optional<GmailSyncStatus>>();
  GmailApiSyncProvider::Operation pass = [&provider, account_id, token,
                                          status](gmail::GmailClient client) -> asio::awaitable<
                                                                                 std::expected<void, SyncError>> {
    // The operation may run a second time, so a result from an earlier run is cleared first.
    status->reset();
    auto ran = co_await sync_account_with(provider, client, account_id, token);
    if (!ran) co_return std::unexpected(std::move(ran.error()));
    status->emplace(std::move(*ran));
    co_return std::expected<void, SyncError>{};
  };
  auto done = co_await provider.with_auth_retry(account_id, std::move(pass));
  if (!done) co_return std::unexpected(std::move(done.error()));
  // The slot is filled just before the pass returns success, so this dereference relies on
  // with_auth_retry reporting success after such a run and not otherwise.
  co_return std::move(**status);
}

asio::awaitable<std::expected<std::vector<mail::storage::Folder>, SyncError>> sync_folders_only(
    GmailApiSyncProvider& provider, const gmail::GmailClient& client, std::string account_id) {
  auto folders = co_await sync_folders_with(provider, client, std::move(account_id));
  co_return folders;
}

asio::awaitable<std::expected<std::uint64_t, SyncError>> discover_gmail_folders(GmailApiSyncProvider& provider,
                                                                                std::string account_id) {
  const rt::CancellationToken token = provider.cancel_token(account_id);
  auto lock = locks::domain_sync_lock(account_id, "mail");
  auto held = co_await lock->lock();
  if (token.is_cancelled()) co_return std::unexpected(SyncError::account_stopped());
  // Shared with the operation, which overwrites it on each run, so a repeated listing does not add
  // to the first count.
  auto found = std::make_shared<std::uint64_t>(0);
  GmailApiSyncProvider::Operation list = [&provider, account_id, found](gmail::GmailClient client)
      -> asio::awaitable<std::expected<void, SyncError>> {
    auto folders = co_await sync_folders_only(provider, client, account_id);
    if (!folders) co_return std::unexpected(std::move(folders.error()));
    *found = folders->size();
    co_return std::expected<void, SyncError>{};
  };
  auto done = co_await provider.with_auth_retry(account_id, std::move(list));
  if (!done) co_return std::unexpected(std::move(done.error()));
  // The window reloads its folder tree before the lock lets a waiting round in.
  if (provider.app())
    platform::emit_scoped_on_handle_with(*provider.app(), "mail", account_id, nlohmann::ordered_json::object());
  co_return *found;
}

}  // namespace brimlet::sync::gmail_provider
