#include "mail/folder_delete/run.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "logging/log.h"
#include "mail/folder_delete/planner.h"
#include "mail/imap_client/frame.h"
#include "mail/storage/folders.h"
#include "platform/change_events.h"
#include "sync/locks.h"

namespace brimlet::mail::folder_delete {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::folder_delete";

error::IpcError failed(const std::string& account_id, const std::string& path, std::string_view stage,
                       error::IpcError error) {
  logging::warn(kTarget, "[FOLDER subtree] failed account_id={} path={} stage={} error={} detail={}", account_id,
                path, stage, error.message, error.detail.value_or(""));
  return error;
}

bool listed_again_without(const std::vector<imap_client::ImapFolder>& entries, const std::string& path) {
  if (!validate_list(entries)) return false;
  return std::none_of(entries.begin(), entries.end(), [&](const auto& entry) { return entry.full_path == path; });
}

}  // namespace

MailChangedSink mail_changed_on(platform::AppHandle app) {
  return [app = std::move(app)](const std::string& account_id) {
    platform::emit_scoped_on_handle_with(app, "mail", account_id, nlohmann::json(nullptr));
  };
}

asio::awaitable<std::expected<void, error::IpcError>> delete_subtree(db::pool::PoolHandle pool,
                                                                     const FolderCatalogGuard& guard,
                                                                     storage::Folder folder,
                                                                     FolderDeleteTransport& transport,
                                                                     MailChangedSink changed) {
  std::string step;
  auto done = co_await delete_subtree(std::move(pool), guard, std::move(folder), transport, std::move(changed), step);
  co_return done;
}

asio::awaitable<std::expected<void, error::IpcError>> delete_subtree(db::pool::PoolHandle pool,
                                                                     const FolderCatalogGuard& guard,
                                                                     storage::Folder folder,
                                                                     FolderDeleteTransport& transport,
                                                                     MailChangedSink changed, std::string& step) {
  const std::string& account_id = guard.account_id();
  if (account_id != folder.account_id) co_return std::unexpected(refusal("Folder catalog account mismatch"));

  step = "folder_lookup";
  auto rows = co_await storage::list_folders(pool, account_id);
  if (!rows) co_return std::unexpected(error::IpcError::from_database_failure(std::move(rows.error())));
  step = "imap_list";
  auto listed = co_await transport.list();
  if (!listed) co_return std::unexpected(error::IpcError::from_keyed(std::move(listed.error())));
  step = "validation";

  auto paths = plan(folder, *rows, *listed);
  if (!paths) co_return std::unexpected(std::move(paths.error()));
  std::unordered_set<std::string> on_server;
  for (const auto& entry : *listed) on_server.insert(entry.full_path);

  for (const auto& path : *paths) {
    // No folder synchronisation may run on a folder while it is removed; the locks go when the path is done.
    std::vector<const storage::Folder*> members;
    for (const auto& row : *rows) {
      if (row.full_path == path) members.push_back(&row);
    }
    step = "folder_sync_lock";
    std::vector<rt::MutexGuard> held;
    for (const auto* row : members) {
      auto lock = sync::locks::folder_sync_lock(account_id, row->id);
      auto guard = co_await lock->lock();
      held.push_back(std::move(guard));
    }

    if (on_server.contains(path)) {
      step = "imap_delete";
      auto deleted = co_await transport.delete_folder(path);
      if (!deleted) {
        const std::string cause = std::move(deleted.error());
        bool gone = false;
        if (!imap_client::poisons_session(cause)) {
          // A server may already have removed it, for example together with its parent.
          auto again = co_await transport.list();
          gone = again && listed_again_without(*again, path);
        }
        if (!gone) co_return std::unexpected(failed(account_id, path, "imap_delete", error::IpcError::from_keyed(cause)));
      }
    }

    step = "local_db_delete";
    for (const auto* row : members) {
      auto reverted = co_await storage::revert_pending_moves_into_folder(pool, row->id, row->full_path);
      if (!reverted) {
        co_return std::unexpected(
            failed(account_id, path, "local_db_delete", error::IpcError::from_database_failure(reverted.error())));
      }
      auto removed = co_await storage::delete_folder_db(pool, row->id);
      if (!removed) {
        co_return std::unexpected(
            failed(account_id, path, "local_db_delete", error::IpcError::from_database_failure(removed.error())));
      }
    }

    if (changed) changed(account_id);
    logging::info(kTarget, "[FOLDER subtree] deleted account_id={} path={}", account_id, path);
  }
  co_return std::expected<void, error::IpcError>();
}

}  // namespace brimlet::mail::folder_delete
