/*
 * Opens an IMAP session on one folder for queued operations and turns failures into drain
 * outcomes. The folder row is read first, then a pooled session is checked out and selected; when
 * a reused session fails its SELECT, a newly connected one gets a single second try. The guarded
 * SELECT keeps the reported UIDVALIDITY in the QueueSession and writes the message count to the
 * folder row. One transport test sorts both SELECT errors and the errors of later commands.
 */
#include "mail/op_queue/imap_session.h"

#include "logging/log.h"
#include "mail/imap_client/frame.h"
#include "mail/imap_pool/connector.h"
#include "mail/imap_pool/imap_pool.h"
#include "mail/storage/common.h"
#include "mail/storage/folders.h"
#include "sync/imap_provider/classify.h"

namespace brimlet::mail::op_queue {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::op_queue";

// Read as a refusal, a connection lost mid-command would count toward the rejection limit and end in an undo of
// work the server may have done.
bool is_transport_text(const std::string& text) {
  return imap_client::poisons_session(text) || sync::imap_provider::is_transport_failure_message(text);
}

}  // namespace

namespace classify {
Outcome classify_imap_err(const std::string& text) {
  return is_transport_text(text) ? Outcome::transport(text) : Outcome::rejected(text);
}
}  // namespace classify

namespace handlers {
Outcome prepare_to_outcome(const PrepareError& error) {
  // The two alternatives tested here get outcomes of their own; whatever else the error holds, a
  // refused SELECT included, falls through to rejected with its text.
  if (std::holds_alternative<PrepareError::FolderMissing>(error.v)) return Outcome::abandon("폴더 없음");
  if (std::holds_alternative<PrepareError::Transport>(error.v)) return Outcome::transport(error.text());
  return Outcome::rejected(error.text());
}
}  // namespace handlers

namespace session {

asio::awaitable<std::expected<imap_client::MailboxStatus, PrepareError>> select_guarded(QueueSession& qs,
                                                                                      db::pool::PoolHandle pool,
                                                                                      std::string folder_id,
                                                                                      std::string full_path) {
  // Cleared before the await, so that a failed SELECT cannot leave the value of the folder
  // selected earlier, against which UIDs of this folder would be judged.
  qs.selected_uid_validity.reset();
  auto status = co_await imap_client::select_folder(qs.session, full_path);
  if (!status) {
    if (is_transport_text(status.error())) co_return std::unexpected(PrepareError::transport(status.error()));
    co_return std::unexpected(PrepareError::select_rejected(status.error()));
  }
  qs.selected_uid_validity = status->uid_validity;
  // The SELECT has succeeded by now, so nothing below fails the call: a missing connection or a
  // failed UPDATE is only logged, and the caller still gets the status.
  auto conn = co_await pool->acquire();
  std::expected<std::int64_t, std::string> written = std::unexpected(std::string());
  if (!conn) {
    written = std::unexpected(conn.error().text());
  } else {
    auto changed = db::execute(conn->get(), "UPDATE folders SET total = ?, updated_at = ? WHERE id = ?",
                               static_cast<std::int64_t>(status->exists), storage::now_text(), folder_id);
    if (changed) written = *changed;
    else written = std::unexpected(changed.error().text());
  }
  if (!written) logging::warn(kTarget, "[OpQueue] EXISTS 반영 실패 folder={}: {}", folder_id, written.error());
  else logging::info(kTarget, "[OpQueue] EXISTS 반영 folder={} total={}", folder_id, status->exists);
  co_return *status;
}

asio::awaitable<std::expected<QueueSession, PrepareError>> prepare_session(db::pool::PoolHandle pool,
                                                                          std::string account_id,
                                                                          std::string folder_id) {
  auto folder = co_await storage::get_folder(pool, folder_id);
  // A failed read says nothing about whether the folder exists, so it is reported as transport and
  // not as a missing folder.
  if (!folder)
    co_return std::unexpected(PrepareError::transport("folders 조회 실패 folder=" + folder_id + ": " + folder.error()));
  // A folder that belongs to another account is treated like one that is not there, before any
  // connection is taken.
  if (!*folder || (*folder)->account_id != account_id) co_return std::unexpected(PrepareError::folder_missing());
  const std::string path = (*folder)->full_path;

  auto checkout = co_await imap_pool::checkout_tracked(pool, account_id);
  if (!checkout) co_return std::unexpected(PrepareError::transport(checkout.error().text()));
  const bool reused = checkout->reused;
  QueueSession first{std::move(checkout->session), std::nullopt};
  auto selected = co_await select_guarded(first, pool, folder_id, path);
  if (selected) co_return std::move(first);
  // The session is released on each failed SELECT; after a successful one it moves to the caller,
  // who then has to release it.
  imap_pool::release(std::move(first.session), account_id, false);
  // A session that was not reused came from a new connection already, so a second one would only
  // repeat the attempt, and the error is final.
  if (!reused) co_return std::unexpected(selected.error());

  logging::warn(kTarget, "[OpQueue] 풀 세션 SELECT 실패 folder={} — cold 세션으로 1회 재시도: {}", folder_id,
                selected.error().debug());
  // A fresh connection through the pool's connector (the synchronisation's connect-with-retry, without a token).
  auto fresh = co_await imap_pool::connect_imap_with_retry_cancellable(pool, account_id);
  if (!fresh) co_return std::unexpected(PrepareError::transport(fresh.error().text()));
  QueueSession second{std::move(*fresh), std::nullopt};
  // The second SELECT has no further fallback: its error, not that of the first, is what the
  // caller sees.
  auto again = co_await select_guarded(second, pool, folder_id, path);
  if (!again) {
    imap_pool::release(std::move(second.session), account_id, false);
    co_return std::unexpected(again.error());
  }
  co_return std::move(second);
}

}  // namespace session
}  // namespace brimlet::mail::op_queue
