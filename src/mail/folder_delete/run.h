#pragma once
// The run of a subtree deletion: plan it from the stored rows and a fresh LIST, then delete path by path,
// children before parents, on the server and in the store. A failure ends the run part-way; what was done stays
// done, and what is left is a smaller subtree under the same root that a later attempt plans again.
#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <string>

#include "db/pool.h"
#include "error/ipc_error.h"
#include "mail/folder_delete/catalog_guard.h"
#include "mail/folder_delete/transport.h"
#include "mail/storage/records.h"
#include "platform/app_handle.h"

namespace brimlet::mail::folder_delete {

// Told after each deleted path that the account's mail changed.
using MailChangedSink = std::function<void(const std::string& account_id)>;

// Emits "db:mail_changed" for the account on `app`.
MailChangedSink mail_changed_on(platform::AppHandle app);

// `folder` is the target row read through `guard`; the caller holds the catalogue lock for the whole run and
// owns the transport's session. Errors: the refusals of the plan, "Folder catalog account mismatch", the store's
// read failure (DATABASE), the transport's LIST or DELETE error (its key and detail), or DATABASE
// "error.database.query_failed" when a folder row cannot be removed.
asio::awaitable<std::expected<void, error::IpcError>> delete_subtree(db::pool::PoolHandle pool,
                                                                     const FolderCatalogGuard& guard,
                                                                     storage::Folder folder,
                                                                     FolderDeleteTransport& transport,
                                                                     MailChangedSink changed);
// The same, naming the step under way in `step` ("folder_lookup", "imap_list", "validation",
// "folder_sync_lock", "imap_delete", "local_db_delete") so that the caller's summary can say where it stopped.
asio::awaitable<std::expected<void, error::IpcError>> delete_subtree(db::pool::PoolHandle pool,
                                                                     const FolderCatalogGuard& guard,
                                                                     storage::Folder folder,
                                                                     FolderDeleteTransport& transport,
                                                                     MailChangedSink changed, std::string& step);

}  // namespace brimlet::mail::folder_delete
