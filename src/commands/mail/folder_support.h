#pragma once
// What the folder commands share: the services a body runs with (so that a body is tested without the
// process), the bracket around one IMAP folder operation, and the lookups the bodies repeat.
#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/mail/gmail_labels.h"
#include "db/pool.h"
#include "error/ipc_error.h"
#include "mail/imap_client/session.h"
#include "mail/storage/records.h"
#include "platform/app_handle.h"
#include "sync/sync_error.h"

namespace brimlet::commands {
struct CallContext;
}
namespace brimlet::sync::scheduler {
class SyncScheduler;
}

namespace brimlet::commands::mail {

// A fresh authenticated session for the account.
using ImapOpener = std::function<asio::awaitable<std::expected<brimlet::mail::imap_client::ImapSession,
                                                               sync::provider::SyncError>>(
    db::pool::PoolHandle pool, std::string account_id)>;
// Asks the account's schedule for a round now; the outcome's name ("Triggered", "RerunQueued", "NoSchedule").
using SyncTrigger = std::function<asio::awaitable<std::string>(std::string account_id)>;
// Starts the account's queue drain in the background.
using QueueKick = std::function<void(db::pool::PoolHandle pool, std::string account_id, bool is_gmail)>;

struct FolderContext {
  db::pool::PoolHandle pool;
  platform::AppHandle app = platform::AppHandle::create();
  ImapOpener open_imap;            // the mail sync's connect with retry
  SyncTrigger trigger;             // the scheduler's trigger_now
  QueueKick kick;                  // the operation queue's kick
  std::shared_ptr<GmailLabels> gmail;
};

// The real services of a running program (no scheduler: every trigger answers "NoSchedule").
FolderContext folder_context(db::pool::PoolHandle pool, platform::AppHandle app,
                             std::shared_ptr<sync::scheduler::SyncScheduler> scheduler);
FolderContext folder_context(const CallContext& call);

// The local reserved folders' path prefix. A server mailbox must never carry it: the catalogue pass drops such
// names from LIST and would prune the folder with its mail.
inline constexpr std::string_view kLocalPathPrefix = "__local__:";
bool is_reserved_path(std::string_view full_path);

// Emits "db:mail_changed" for the account.
void emit_mail_changed(const FolderContext& ctx, const std::string& account_id);

// True when the account's provider is "gmail"; DATABASE "error.database.query_failed" when it cannot be read.
asio::awaitable<std::expected<bool, error::IpcError>> is_gmail(const FolderContext& ctx, std::string account_id);
// VALIDATION "error.mail.folder_op_gmail_unsupported" for a Gmail account.
asio::awaitable<std::expected<void, error::IpcError>> ensure_not_gmail_folder_op(const FolderContext& ctx,
                                                                                 std::string account_id);

asio::awaitable<std::expected<bool, error::IpcError>> folder_full_path_exists(db::pool::PoolHandle pool,
                                                                              std::string account_id,
                                                                              std::string full_path);
asio::awaitable<std::expected<bool, error::IpcError>> folder_name_exists(db::pool::PoolHandle pool,
                                                                         std::string account_id, std::string name);

// The folder by id: NOT_FOUND "error.mail.not_found", or the store's failure split into key and detail.
asio::awaitable<std::expected<brimlet::mail::storage::Folder, error::IpcError>> load_folder(db::pool::PoolHandle pool,
                                                                                            std::string folder_id);

// One IMAP folder operation: a mutation permit, a fresh session, the operation, LOGOUT whatever it gave (its
// failure ignored), the permit released. The session never goes to the shared pool. A connect failure is
// NETWORK "error.network.imap_connect_failed" with the sync error's text; an operation failure text is an
// INTERNAL error whose message is the whole text.
using ImapFolderOp = std::function<asio::awaitable<std::expected<void, std::string>>(
    brimlet::mail::imap_client::ImapSession& session)>;
asio::awaitable<std::expected<void, error::IpcError>> with_imap_session(const FolderContext& ctx,
                                                                        std::string account_id, ImapFolderOp op);

}  // namespace brimlet::commands::mail
