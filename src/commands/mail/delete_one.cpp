// One message: the local removal and its guard, the failed-send clean-up, and the plan carried out.
#include <nlohmann/json.hpp>

#include "commands/mail/delete.h"
#include "commands/mail/move.h"
#include "commands/mail/move_result.h"
#include "commands/mail/permanent_delete.h"
#include "logging/log.h"
#include "mail/outbox/tombstone.h"
#include "mail/storage/bodies.h"
#include "mail/storage/bridges.h"
#include "mail/storage/folders.h"
#include "mail/storage/sync_state.h"
#include "sync/locks.h"

namespace brimlet::commands::mail {

namespace storage = ::brimlet::mail::storage;
using error::IpcError;

namespace {
constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::mail::delete";
}  // namespace

// Absent values are written as null, so all three keys are present in every answer.
void to_json(nlohmann::ordered_json& out, const DeleteMessageOutcome& o) {
  out = nlohmann::ordered_json::object();
  out["outcome"] = delete_outcome_text(o.outcome);
  out["source_folder_id"] = o.source_folder_id ? nlohmann::ordered_json(*o.source_folder_id) : nullptr;
  out["prior_folder_ids"] = o.prior_folder_ids ? nlohmann::ordered_json(*o.prior_folder_ids) : nullptr;
}

void to_json(nlohmann::ordered_json& out, const DeleteItemResult& r) {
  out = nlohmann::ordered_json::object();
  out["message_id"] = r.message_id;
  if (r.outcome) to_json(out["outcome"], *r.outcome);
  else out["outcome"] = nullptr;
  out["error"] = error_json(r.error);
}

// Removes the local row on condition that its sync status and Gmail draft id are still those seen
// at classification. This is what stops a delete when a send or a draft push has started in
// between.
asio::awaitable<std::expected<void, IpcError>> delete_local_if_unchanged(db::pool::PoolHandle pool,
                                                                         std::string message_id,
                                                                         const Message& classified) {
  auto folders = co_await storage::hard_delete_local_if_unchanged(pool, message_id, classified.sync_status,
                                                                  classified.gmail_draft_id);
  // Three answers are told apart: a database error, an empty value when the row no longer matches,
  // and the list of folders whose badges need a refresh.
  if (!folders) co_return std::unexpected(IpcError::database_with_detail("error.mail.delete_failed", folders.error()));
  if (!*folders) {
    logging::warn(kTarget, "[DELETE] 분류 뒤 상태 변경(발송 시작 또는 draft push) — 하드 삭제 중단 msg={}", message_id);
    co_return std::unexpected(IpcError::validation_with_detail("error.mail.delete_failed", "state changed"));
  }
  // The row is already gone here, so a failed badge refresh is only logged; returning an error
  // would report a completed delete as failed.
  for (const auto& folder : **folders) {
    auto done = co_await storage::sync_state::refresh_folder_badges(pool, folder);
    if (!done) logging::warn(kTarget, "[DELETE] 하드 삭제 뒤 배지 갱신 실패 folder={} err={}", folder, done.error());
  }
  co_return std::expected<void, IpcError>{};
}

// Deals with the server draft first and the local row second, so a draft id is not lost while the
// server copy may still exist. Without a draft id it goes straight to the guarded local removal.
// Either way a success is reported as hard_deleted.
asio::awaitable<std::expected<DeleteMessageOutcome, IpcError>> hard_delete_now(const OrganiseContext& ctx,
                                                                              std::string message_id,
                                                                              std::optional<std::string> draft_id,
                                                                              const Message& classified) {
  bool tombstoned = false;
  if (draft_id) {
    auto deleted = co_await ctx.delete_gmail_draft(ctx.pool, classified.account_id, *draft_id);
    // A draft the server does not know counts as deleted. Any other failure is recorded as a
    // tombstone for this message, and the request still succeeds.
    if (!deleted && !deleted.error().not_found) {
      logging::warn(kTarget, "[draft-push] 삭제 시 서버 draft 정리 실패 draft={} err={}", *draft_id, deleted.error().text);
      auto tomb = co_await ::brimlet::mail::outbox::tombstone_gmail_draft(ctx.pool, message_id);
      // With neither the server delete nor the tombstone done, the local row is left in place and
      // the caller gets the error.
      if (!tomb) co_return std::unexpected(IpcError::from_keyed(tomb.error()));
      tombstoned = true;
    }
  }
  // The local removal runs only when no server draft is left to deal with; after a tombstone it is
  // skipped.
  if (!tombstoned) {
    auto removed = co_await delete_local_if_unchanged(ctx.pool, message_id, classified);
    if (!removed) co_return std::unexpected(removed.error());
  }
  // Reached only after the removal or the tombstone has succeeded, so listeners are not told of a
  // change that failed.
  emit_mail_changed(ctx, classified.account_id, nlohmann::json::object());
  co_return DeleteMessageOutcome{DeleteOutcome::hard_deleted, std::nullopt, std::nullopt};
}

// Clears the server's Drafts copy of a message whose send failed. Success means that the clean-up
// reported no error and that the database no longer links the message to a server draft; otherwise
// the caller must keep the row.
asio::awaitable<std::expected<void, IpcError>> remove_failed_send_server_draft(const OrganiseContext& ctx,
                                                                               std::string account_id,
                                                                               std::string message_id) {
  // The account's draft-push lock keeps out other work that takes the same lock. The guard lives
  // until the coroutine ends, so the clean-up and the count below run under one hold.
  auto mutex = sync::locks::domain_sync_lock(account_id, sync::locks::kImapDraftPush);
  auto guard = co_await mutex->lock();
  // Starts out as an error, so a context with no clean-up callback ends in a refusal instead of
  // passing for a finished clean-up.
  std::expected<void, std::string> cleaned =
      std::unexpected(std::string("error.send.unavailable: cleanup_sent_draft_on_server"));
  if (ctx.cleanup_sent_draft) {
    auto result = co_await ctx.cleanup_sent_draft(ctx.pool, account_id, message_id);
    cleaned = std::move(result);
  }
  if (!cleaned) {
    logging::warn(kTarget, "[imap-draft] 실패 행 삭제: 서버 Drafts 사본 정리 실패 — 행 유지 msg={} err={}", message_id,
                  cleaned.error());
    co_return std::unexpected(IpcError::from_keyed("error.mail.delete_failed: " + cleaned.error()));
  }
  // The clean-up's own success is not enough. A bridge row in a drafts folder that still has a uid
  // stands for a server copy, so a count of 1 keeps the message and answers "state changed", while
  // 0 lets the delete go on.
  auto conn = co_await ctx.pool->acquire();
  if (!conn) co_return std::unexpected(IpcError::from_database_failure(conn.error().text()));
  auto left = db::query_int(conn->get(),
                            "SELECT COUNT(*) FROM message_bridge mb JOIN folders f ON f.id = mb.folder_id WHERE "
                            "mb.message_id = ? AND f.folder_type = 'drafts' AND mb.uid IS NOT NULL",
                            message_id);
  if (!left) co_return std::unexpected(IpcError::from_database_failure(left.error().text()));
  if (left->value_or(0) > 0) {
    logging::warn(kTarget, "[imap-draft] 실패 행 삭제: 서버 Drafts 사본 남음 — 행 유지 msg={}", message_id);
    co_return std::unexpected(IpcError::validation_with_detail("error.mail.delete_failed", "state changed"));
  }
  logging::info(kTarget, "[imap-draft] 실패 행 삭제: 서버 Drafts 사본 정리됨 msg={}", message_id);
  co_return std::expected<void, IpcError>{};
}

// Loads and classifies the message, then carries out the one plan that results. delete_messages
// also calls it for entries that cannot be grouped. The loaded message stays in this frame until
// the end, since the helpers take it by reference.
asio::awaitable<std::expected<DeleteMessageOutcome, IpcError>> delete_message_internal(
    const OrganiseContext& ctx, std::string message_id, std::optional<std::string> source_folder_id, bool permanent) {
  auto message = co_await storage::get_message_metadata(ctx.pool, message_id);
  if (!message) co_return std::unexpected(message.error());
  SourceFolderMemo memo;
  auto plan = co_await classify_delete(ctx.pool, *message, message_id, source_folder_id, permanent, memo);
  if (!plan) co_return std::unexpected(plan.error());

  if (auto* hard = std::get_if<HardDelete>(&*plan)) {
    auto done = co_await hard_delete_now(ctx, message_id, hard->gmail_draft_id, *message);
    co_return done;
  }
  // The order matters: the local row is removed only once the server copy is confirmed gone. No
  // draft id is passed on, so hard_delete_now skips its Gmail step and goes to the guarded
  // removal.
  if (std::holds_alternative<FailedSendCleanup>(*plan)) {
    auto cleaned = co_await remove_failed_send_server_draft(ctx, message->account_id, message_id);
    if (!cleaned) co_return std::unexpected(cleaned.error());
    auto done = co_await hard_delete_now(ctx, message_id, std::nullopt, *message);
    co_return done;
  }
  if (auto* trash = std::get_if<TrashPlan>(&*plan)) {
    auto trash_id = co_await storage::get_folder_id_by_type(ctx.pool, message->account_id, "trash");
    if (!trash_id) co_return std::unexpected(IpcError::from_keyed(trash_id.error()));
    if (!*trash_id) co_return std::unexpected(IpcError::not_found("error.mail.not_found"));
    auto moved = co_await move_message_internal(ctx, message_id, **trash_id, trash->source_folder_id);
    if (!moved) co_return std::unexpected(moved.error());
    std::optional<std::vector<std::string>> prior;
    if (*moved) prior = (*moved)->prior_folder_ids;
    co_return DeleteMessageOutcome{DeleteOutcome::trashed, trash->source_folder_id, std::move(prior)};
  }
  // The other three alternatives have returned by now, so this get succeeds. A new alternative in
  // DeletePlan needs its own branch above, or std::get throws here.
  const auto& perm = std::get<PermanentPlan>(*plan);
  logging::info(kTarget, "[DELETE-PERM] msg={} folder={} permanent={}", message_id, perm.source_folder_id, permanent);
  // A group of one. The index is only of use to a bulk caller that maps members back to slots, so
  // 0 will do.
  std::vector<PermanentMember> members{PermanentMember{message_id, message->message_id, 0}};
  auto skipped = co_await permanent_delete_group(ctx, message->account_id, perm.source_folder_id, std::move(members));
  if (!skipped) co_return std::unexpected(skipped.error());
  // The group call can succeed and still have refused this message, so its own error is looked up
  // before success is reported.
  if (auto error = skipped->error_for(message_id)) co_return std::unexpected(*error);
  co_return DeleteMessageOutcome{DeleteOutcome::permanently_deleted, std::nullopt, std::nullopt};
}

}  // namespace brimlet::commands::mail
