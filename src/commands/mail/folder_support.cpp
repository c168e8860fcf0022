#include "commands/mail/folder_support.h"

#include <nlohmann/json.hpp>

#include "account/sync_profile.h"
#include "app/app_state.h"
#include "commands/registry.h"
#include "db/sqlite.h"
#include "mail/imap_client/frame.h"
#include "mail/op_queue/schedule.h"
#include "mail/storage/folders.h"
#include "platform/change_events.h"
#include "sync/imap_provider/connect.h"
#include "sync/imap_provider/sessions.h"
#include "sync/scheduler.h"

namespace brimlet::commands::mail {
namespace {

using error::IpcError;

asio::awaitable<std::expected<bool, IpcError>> row_exists(db::pool::PoolHandle pool, std::string sql,
                                                          std::string account_id, std::string value) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(IpcError::from_database_failure(conn.error().text()));
  auto found = db::query_texts(conn->get(), sql, account_id, value);
  if (!found) co_return std::unexpected(IpcError::from_database_failure(found.error().text()));
  co_return !found->empty();
}

}  // namespace

FolderContext folder_context(const CallContext& call) {
  return folder_context(call.state->pool, call.app, call.state->scheduler);
}

FolderContext folder_context(db::pool::PoolHandle pool, platform::AppHandle app,
                             std::shared_ptr<sync::scheduler::SyncScheduler> scheduler) {
  FolderContext ctx;
  ctx.pool = std::move(pool);
  ctx.app = std::move(app);
  ctx.open_imap = [](db::pool::PoolHandle pool, std::string account_id)
      -> asio::awaitable<std::expected<brimlet::mail::imap_client::ImapSession, sync::provider::SyncError>> {
    auto session =
        co_await sync::imap_provider::connect_imap_with_retry_cancellable(std::move(pool), std::move(account_id),
                                                                          std::nullopt);
    co_return session;
  };
  ctx.trigger = [scheduler = std::move(scheduler)](std::string account_id) -> asio::awaitable<std::string> {
    if (!scheduler) co_return std::string("NoSchedule");
    auto outcome = co_await scheduler->trigger_now(std::move(account_id));
    co_return std::string(sync::scheduler::trigger_outcome_name(outcome));
  };
  ctx.kick = [](db::pool::PoolHandle pool, std::string account_id, bool gmail) {
    brimlet::mail::op_queue::kick(std::move(pool), std::move(account_id), gmail);
  };
  ctx.gmail = installed_gmail_labels();
  return ctx;
}

bool is_reserved_path(std::string_view full_path) { return full_path.starts_with(kLocalPathPrefix); }

void emit_mail_changed(const FolderContext& ctx, const std::string& account_id) {
  platform::emit_scoped_on_handle_with(ctx.app, "mail", account_id, nlohmann::json(nullptr));
}

asio::awaitable<std::expected<bool, IpcError>> is_gmail(const FolderContext& ctx, std::string account_id) {
  auto conn = co_await ctx.pool->acquire();
  if (!conn) co_return std::unexpected(IpcError::from_database_failure(conn.error().text()));
  auto providers = db::query_texts(conn->get(), db::Cached{"SELECT provider FROM accounts WHERE id = ?"}, account_id);
  if (!providers) co_return std::unexpected(IpcError::from_database_failure(providers.error().text()));
  // No folder command of an account that is not there reaches a server.
  if (providers->empty()) co_return std::unexpected(IpcError::not_found("error.account.not_found"));
  co_return providers->front() == "gmail";
}

asio::awaitable<std::expected<void, IpcError>> ensure_not_gmail_folder_op(const FolderContext& ctx,
                                                                          std::string account_id) {
  auto gmail = co_await is_gmail(ctx, std::move(account_id));
  if (!gmail) co_return std::unexpected(std::move(gmail.error()));
  if (*gmail) co_return std::unexpected(IpcError::validation("error.mail.folder_op_gmail_unsupported"));
  co_return std::expected<void, IpcError>();
}

asio::awaitable<std::expected<bool, IpcError>> folder_full_path_exists(db::pool::PoolHandle pool,
                                                                       std::string account_id,
                                                                       std::string full_path) {
  static constexpr const char* kSql = "SELECT id FROM folders WHERE account_id = ? AND full_path = ? LIMIT 1";
  auto found = co_await row_exists(std::move(pool), kSql, std::move(account_id), std::move(full_path));
  co_return found;
}

asio::awaitable<std::expected<bool, IpcError>> folder_name_exists(db::pool::PoolHandle pool, std::string account_id,
                                                                  std::string name) {
  static constexpr const char* kSql = "SELECT id FROM folders WHERE account_id = ? AND name = ? LIMIT 1";
  auto found = co_await row_exists(std::move(pool), kSql, std::move(account_id), std::move(name));
  co_return found;
}

asio::awaitable<std::expected<brimlet::mail::storage::Folder, IpcError>> load_folder(db::pool::PoolHandle pool,
                                                                                     std::string folder_id) {
  auto found = co_await brimlet::mail::storage::get_folder(std::move(pool), std::move(folder_id));
  if (!found) co_return std::unexpected(IpcError::from_keyed(std::move(found.error())));
  if (!*found) co_return std::unexpected(IpcError::not_found("error.mail.not_found"));
  co_return std::move(**found);
}

asio::awaitable<std::expected<void, IpcError>> with_imap_session(const FolderContext& ctx, std::string account_id,
                                                                 ImapFolderOp op) {
  auto permit = co_await sync::imap_provider::acquire_mutation_session_permit(account_id);
  auto session = co_await ctx.open_imap(ctx.pool, account_id);
  if (!session)
    co_return std::unexpected(IpcError::network_with_detail("error.network.imap_connect_failed", session.error().text()));
  auto done = co_await op(*session);
  auto closed = co_await brimlet::mail::imap_client::logout(std::move(*session));
  (void)closed;
  // The server refused or the exchange broke: its words are the detail, the message stays the key.
  if (!done) {
    auto keyed = error::split_keyed_message(std::move(done.error()));
    if (!keyed.detail) co_return std::unexpected(IpcError::network(std::move(keyed.key)));
    co_return std::unexpected(IpcError::network_with_detail(std::move(keyed.key), std::move(*keyed.detail)));
  }
  co_return std::expected<void, IpcError>();
}

}  // namespace brimlet::commands::mail
