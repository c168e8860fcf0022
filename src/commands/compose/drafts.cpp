/*
 * Runs the compose window's draft commands against the local store first and the mail server
 * second. A save checks the attachment paths, writes the row, announces the change on the "mail"
 * channel and returns the row's id; save_draft and autosave_draft share that path through
 * save_draft_local and differ only in how the upload follows. The Trash copy is made in two
 * separate calls: save_draft_to_trash writes the local row, and upload_trashed_draft later queues
 * its upload. Local errors go back to the caller, while a failed background push is only logged.
 */
#include "commands/compose/drafts.h"

#include <nlohmann/json.hpp>

#include "account/sync_profile.h"
#include "logging/log.h"
#include "mail/compose/limits.h"
#include "mail/compose/path_guard.h"
#include "mail/op_queue/blobs.h"
#include "mail/op_queue/schedule.h"
#include "mail/outbox/auto_push.h"
#include "mail/outbox/discard.h"
#include "mail/outbox/draft_push_state.h"
#include "mail/outbox/draft_rows.h"
#include "mail/outbox/gmail_draft_push.h"
#include "mail/outbox/imap_draft_push.h"
#include "mail/outbox/outbox_rows.h"
#include "mail/outbox/trash_copy.h"
#include "mail/storage/folders.h"
#include "platform/change_events.h"
#include "rt/task.h"

namespace brimlet::commands::compose {

namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::compose";

// Names the changed message in the event's payload, which works because the row still exists after
// a save. A discard emits on the same channel with a null payload instead.
void emit_mail_changed(const app::AppState& state, const std::string& account_id, const std::string& message_id) {
  platform::emit_scoped_on_handle_with(state.app_handle, "mail", account_id, nlohmann::json{{"message_id", message_id}});
}

// Runs detached from save_draft, so every argument is taken by value: a reference to the AppState
// or to the caller's strings could dangle once that coroutine has returned.
asio::awaitable<void> push_after_save(platform::AppHandle app, db::pool::PoolHandle pool, std::string account_id,
                                      std::string message_id, bool gmail) {
  // Starts out as success, which is what a default-built expected<void> holds; one of the two
  // branches below always overwrites it.
  std::expected<void, std::string> pushed;
  if (gmail) {
    pushed = co_await brimlet::mail::outbox::push_gmail_draft(pool, account_id, message_id);
  } else {
    pushed = co_await brimlet::mail::outbox::push_imap_draft(pool, account_id, message_id);
  }
  // A successful push sends a second event for the same message, after the one save_draft_local
  // sent for the local write. A failed push sends none, and since the caller already has its
  // answer, the log is the only place the error shows.
  if (pushed) {
    platform::emit_scoped_on_handle_with(app, "mail", account_id, nlohmann::json{{"message_id", message_id}});
  } else {
    logging::warn(kTarget, "[draft-push] 실패 msg={} (다음 sync 재시도): {}", message_id, pushed.error());
  }
}

}  // namespace

// Shared first half of save_draft and autosave_draft: it writes the row and emits the event but
// starts no upload. Callers must go on with the returned id, not with draft_id, which may be empty
// and is moved away here.
asio::awaitable<std::expected<std::string, error::IpcError>> save_draft_local(const app::AppState& state,
                                                                             std::string account_id,
                                                                             brimlet::mail::compose::ComposeRequest request,
                                                                             std::optional<std::string> draft_id) {
  // The page names the files; only those it may attach are stored (and later read by the pushes).
  std::optional<std::filesystem::path> default_root;
  // Has to come before the write: a refused path returns here with no row stored and no event
  // sent.
  auto allowed = co_await brimlet::mail::compose::check_attachment_paths(state.pool, account_id, request, default_root);
  if (!allowed) co_return std::unexpected(allowed.error());
  auto saved = co_await brimlet::mail::outbox::save_to_outbox(state.pool, account_id, request, "draft", std::move(draft_id));
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  emit_mail_changed(state, account_id, *saved);
  co_return *saved;
}

// Saves locally, then starts the push without waiting for it. Success therefore means that the
// local row is written, not that the server has the draft.
asio::awaitable<std::expected<std::string, error::IpcError>> save_draft(const app::AppState& state,
                                                                       std::string account_id,
                                                                       brimlet::mail::compose::ComposeRequest request,
                                                                       std::optional<std::string> draft_id) {
  auto saved = co_await save_draft_local(state, account_id, std::move(request), std::move(draft_id));
  if (!saved) co_return saved;
  // Picks the push route while the state reference is still in use; the detached task gets only
  // the resulting flag, along with its own app handle and pool.
  const bool gmail = co_await account::manager::is_gmail_account(state.pool, account_id);
  rt::spawn_detached(push_after_save(state.app_handle, state.pool, account_id, *saved, gmail), "draft push");
  co_return saved;
}

// Saves like save_draft, but hands the upload to the scheduler and leaves it out for large drafts.
// The flag in the answer tells the caller which of the two happened.
asio::awaitable<std::expected<AutosaveAnswer, error::IpcError>> autosave_draft(const app::AppState& state,
                                                                              std::string account_id,
                                                                              brimlet::mail::compose::ComposeRequest request,
                                                                              std::optional<std::string> draft_id) {
  auto saved = co_await save_draft_local(state, account_id, std::move(request), std::move(draft_id));
  if (!saved) co_return std::unexpected(saved.error());
  auto estimate = co_await brimlet::mail::outbox::draft_mime_size_estimate(state.pool, *saved);
  // A failed estimate does not block the upload: it is logged and control falls through to the
  // scheduling below. Only a known size can skip it, and the limit itself counts as too large, so
  // an estimate equal to kAutoPushSizeLimit is skipped and one byte less is scheduled.
  if (!estimate) {
    logging::warn(kTarget, "[autosave] 크기 추정 실패 — 예약 진행 msg={}: {}", *saved, estimate.error());
  } else if (*estimate >= brimlet::mail::outbox::kAutoPushSizeLimit) {
    logging::debug(kTarget, "[autosave] 20MB 이상 — 자동 업로드 생략 msg={}", *saved);
    co_return AutosaveAnswer{*saved, true};
  }
  brimlet::mail::outbox::schedule_auto_draft_push(state.app_handle, state.pool, account_id, *saved);
  co_return AutosaveAnswer{*saved, false};
}

// Writes a new local row straight into the account's Trash folder. It takes no draft id, so it
// never updates an existing draft, and it queues nothing for the server.
asio::awaitable<std::expected<std::string, error::IpcError>> save_draft_to_trash(const app::AppState& state,
                                                                                std::string account_id,
                                                                                brimlet::mail::compose::ComposeRequest request) {
  auto trash = co_await brimlet::mail::storage::get_folder_id_by_type(state.pool, account_id, "trash");
  // Two different failures: the lookup itself went wrong, or it worked and the account has no
  // folder of type "trash". The second is answered as not found, and both leave before anything is
  // written.
  if (!trash) co_return std::unexpected(error::IpcError::from_keyed(trash.error()));
  if (!*trash) co_return std::unexpected(error::IpcError::not_found("error.mail.not_found"));
  std::optional<std::filesystem::path> default_root;
  auto allowed = co_await brimlet::mail::compose::check_attachment_paths(state.pool, account_id, request, default_root);
  if (!allowed) co_return std::unexpected(allowed.error());
  auto deduped = brimlet::mail::compose::with_deduped_inline_images(std::move(request));
  // The first star opens the expected, the second the optional; both were checked above.
  brimlet::mail::outbox::NewRowTarget target = brimlet::mail::outbox::FolderTarget{**trash};
  auto inserted = co_await brimlet::mail::outbox::insert_new_local_row(std::move(target), state.pool, account_id,
                                                              std::move(deduped));
  if (!inserted) co_return std::unexpected(error::IpcError::from_keyed(inserted.error()));
  emit_mail_changed(state, account_id, *inserted);
  co_return *inserted;
}

// Queues the upload of a Trash copy. Calling it again for a copy that is already queued is also a
// success.
asio::awaitable<std::expected<void, error::IpcError>> upload_trashed_draft(const app::AppState& state,
                                                                          std::string account_id,
                                                                          std::string message_id) {
  logging::debug(kTarget, "[IPC upload_trashed_draft] account={} msg={}", account_id, message_id);
  brimlet::mail::outbox::BlobWriter writer = [](std::string_view bytes) { return brimlet::mail::op_queue::write_blob(bytes); };
  auto outcome = co_await brimlet::mail::outbox::upload_trashed_draft_with(state.pool, account_id, message_id, writer);
  if (!outcome) co_return std::unexpected(error::IpcError::from_keyed(outcome.error()));
  switch (*outcome) {
    case brimlet::mail::outbox::TrashUpload::queued:
      // Only a newly queued upload kicks the account's queue; already_queued returns without a
      // kick.
      brimlet::mail::op_queue::kick(state.pool, account_id, false);
      co_return std::expected<void, error::IpcError>{};
    case brimlet::mail::outbox::TrashUpload::already_queued:
      co_return std::expected<void, error::IpcError>{};
    // Leaves the switch for the not-found answer below, so an id that is no Trash copy is reported
    // as an error rather than ignored.
    case brimlet::mail::outbox::TrashUpload::not_a_trash_copy:
      break;
  }
  co_return std::unexpected(error::IpcError::not_found("error.mail.not_found"));
}

asio::awaitable<std::expected<void, error::IpcError>> discard_autosaved_draft(const app::AppState& state,
                                                                             std::string account_id,
                                                                             std::string message_id) {
  auto discarded = co_await brimlet::mail::outbox::discard_autosaved_draft(state.pool, account_id, message_id);
  if (!discarded) co_return discarded;
  // Sent only after the discard succeeded. The payload is null, so listeners get the account but
  // no message id to reload.
  platform::emit_scoped_on_handle_with(state.app_handle, "mail", account_id, nullptr);
  co_return discarded;
}

}  // namespace brimlet::commands::compose
