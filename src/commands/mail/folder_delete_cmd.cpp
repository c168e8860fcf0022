// Deleting a folder: a Gmail label, or an IMAP folder with its whole subtree, deepest first. One summary line
// tells the step at which the command stopped and how long it took.
#include <nlohmann/json.hpp>

#include <chrono>

#include "commands/mail/folder_commands.h"
#include "commands/mail/ipc_fail.h"
#include "logging/log.h"
#include "mail/folder_delete/catalog_guard.h"
#include "mail/folder_delete/planner.h"
#include "mail/folder_delete/run.h"
#include "mail/folder_delete/session_transport.h"
#include "mail/imap_client/frame.h"
#include "mail/storage/folders.h"
#include "sync/imap_provider/sessions.h"

namespace brimlet::commands::mail {
namespace {

// delete_folder times the run and logs its end, while delete_steps looks the folder up, refuses
// protected ones and hands over to the Gmail or the IMAP path. All of them share one step string
// by reference and set it before the work it names, so on failure it still holds the stage that
// was reached. The IMAP path takes the catalog lock, then the session permit, then the connection.
constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::mail";
using error::IpcError;
using brimlet::mail::storage::Folder;
namespace fd = brimlet::mail::folder_delete;


// The server goes first: if the label cannot be deleted there, the local rows stay. full_path is
// what identifies the label to the Gmail call.
asio::awaitable<FolderAnswer> delete_gmail_label(const FolderContext& ctx, const Folder& folder, std::string& step) {
  step = "gmail_delete";
  auto deleted = co_await ctx.gmail->delete_label(ctx.pool, folder.account_id, folder.full_path);
  if (!deleted) co_return fail(map_label_err(deleted.error()));
  step = "local_db_delete";
  auto removed = co_await brimlet::mail::storage::delete_folder_db(ctx.pool, folder.id);
  if (!removed) co_return fail(IpcError::from_keyed(std::move(removed.error())));
  emit_mail_changed(ctx, folder.account_id);
  logging::info(kTarget, "[LABEL] Gmail 라벨 삭제: {} (id={})", folder.name, folder.full_path);
  co_return nlohmann::ordered_json(nullptr);
}

asio::awaitable<FolderAnswer> delete_imap_subtree(const FolderContext& ctx, const std::string& folder_id,
                                                  const std::string& account_id, std::string& step) {
  step = "folder_list_lock";
  auto guard = co_await fd::lock_catalog(account_id);
  auto folder = co_await guard.folder(ctx.pool, folder_id);
  if (!folder) co_return fail(std::move(folder.error()));
  // Read again under the lock and tested again, because the folder may have changed since
  // delete_steps looked at it. Any folder type at all, not just certain ones, bars deletion.
  if (folder->is_local || folder->folder_type) co_return fail(IpcError::validation(std::string(fd::kDeleteFailed)));

  step = "imap_connect";
  // Taken before connecting and held until this coroutine ends, so it covers the deletion and the
  // logout as well.
  auto permit = co_await sync::imap_provider::acquire_mutation_session_permit(account_id);
  auto session = co_await ctx.open_imap(ctx.pool, account_id);
  if (!session)
    co_return fail(IpcError::network_with_detail("error.network.imap_connect_failed", session.error().text()));
  fd::SessionTransport transport(*session);
  // Captures ctx by reference, which holds because delete_folder owns the context and waits for
  // this call to finish.
  fd::MailChangedSink changed = [&ctx](const std::string& account) { emit_mail_changed(ctx, account); };
  auto done = co_await fd::delete_subtree(ctx.pool, guard, std::move(*folder), transport, changed, step);
  // A session an error left unusable is dropped without a word; any other gets its LOGOUT.
  if (!transport.poisoned()) {
    // Runs before done is examined, so a failed deletion with a usable session logs out too. The
    // outcome is dropped so that it cannot change the answer.
    auto closed = co_await brimlet::mail::imap_client::logout(std::move(*session));
    (void)closed;
  }
  if (!done) co_return fail(std::move(done.error()));
  co_return nlohmann::ordered_json(nullptr);
}

asio::awaitable<FolderAnswer> delete_steps(const FolderContext& ctx, const std::string& folder_id, std::string& step) {
  step = "folder_lookup";
  auto folder = co_await load_folder(ctx.pool, folder_id);
  if (!folder) co_return fail(std::move(folder.error()));
  step = "validation";
  // Comes before the provider lookup, so local and typed folders are refused for Gmail accounts as
  // well.
  if (folder->is_local || folder->folder_type) co_return fail(IpcError::validation(std::string(fd::kDeleteFailed)));
  step = "provider_lookup";
  auto gmail = co_await is_gmail(ctx, folder->account_id);
  if (!gmail) co_return fail(std::move(gmail.error()));
  if (*gmail) {
    auto done = co_await delete_gmail_label(ctx, *folder, step);
    co_return done;
  }
  auto done = co_await delete_imap_subtree(ctx, folder_id, folder->account_id, step);
  co_return done;
}

}  // namespace

// Takes its arguments by value: the helpers hold references to them across their suspensions, and
// this frame outlives those.
asio::awaitable<FolderAnswer> delete_folder(FolderContext ctx, std::string folder_id) {
  const auto started = std::chrono::steady_clock::now();
  logging::debug(kTarget, "[IPC delete_folder] folder_id={}", folder_id);
  std::string step;
  auto done = co_await delete_steps(ctx, folder_id, step);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  if (done) {
    logging::info(kTarget, "[IPC delete_folder] done folder_id={} elapsed_ms={}", folder_id, elapsed);
  } else {
    const auto& e = done.error();
    // If no IMAP session could be opened, for instance, the line shows stage=imap_connect.
    logging::warn(kTarget, "[IPC delete_folder] failed folder_id={} stage={} elapsed_ms={} error=[{}] {} detail={}",
                  folder_id, step, elapsed, error::code_text(e.code), e.message,
                  e.detail ? "Some(" + fd::debug_name(*e.detail) + ")" : std::string("None"));
  }
  co_return done;
}

}  // namespace brimlet::commands::mail
