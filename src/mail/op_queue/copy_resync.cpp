/*
 * Runs one folder synchronisation in a detached task and then tries to converge the sent message
 * with what was synchronised. The steps depend on each other: a failed pass skips the convergence,
 * and listeners hear of a change only when the convergence reports one.
 */
#include "mail/op_queue/copy_resync.h"

#include "logging/log.h"
#include "mail/op_queue/runner.h"
#include "mail/storage/sent_converge.h"
#include "rt/task.h"
#include "sync/imap_provider/provider.h"
#include "sync/locks.h"

namespace brimlet::mail::op_queue {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::op_queue";

// The parameters are taken by value because the detached coroutine outlives the call that started
// it.
asio::awaitable<void> resync(db::pool::PoolHandle pool, std::string account_id, std::string folder_id,
                             std::string local_message_id, rt::CancellationToken token) {
  sync::imap_provider::ImapSyncProvider provider(pool, token);
  auto synced = co_await provider.sync_messages(account_id, folder_id);
  if (!synced) {
    // Cancellation is an expected end, so it is logged at debug level and not as a warning.
    if (synced.error().kind == sync::provider::SyncErrorKind::Cancelled)
      logging::debug(kTarget, "[OpQueue] 사본 UID 회수 sync 취소 account={} folder={}", account_id, folder_id);
    else
      logging::warn(kTarget, "[OpQueue] 사본 UID 회수 sync 실패 — 다음 주기 sync 에서 보정 msg={} folder={}: {}",
                    local_message_id, folder_id, synced.error().text());
    co_return;
  }
  auto converged = co_await storage::converge_imap_sent_to_synced(pool, local_message_id);
  if (!converged) {
    logging::warn(kTarget, "[imap-sent][converge] 실패 — sync sweep 재시도 msg={}: {}", local_message_id,
                  converged.error());
    co_return;
  }
  logging::info(kTarget, "[OpQueue] 사본 UID 회수 sync 완료 msg={} folder={} converged={}", local_message_id, folder_id,
                *converged);
  // A false result is not an error: the pass worked but nothing converged, so no change is
  // announced.
  if (*converged) handlers::emit_mail_changed(account_id);
}

}  // namespace

void spawn_copy_resync(db::pool::PoolHandle pool, std::string account_id, std::string folder_id,
                       std::string local_message_id) {
  // The token and the task name are made first, because the ids are moved into the coroutine
  // below.
  auto token = sync::locks::account_cancel_token(account_id);
  std::string what = "copy uid resync " + folder_id;
  rt::spawn_detached(resync(std::move(pool), std::move(account_id), std::move(folder_id), std::move(local_message_id),
                            std::move(token)),
                     std::move(what));
}

}  // namespace brimlet::mail::op_queue
