/*
 * Wires the organising commands to the running program and carries out their after-effects. The
 * context holds the pool, an optional app and replaceable callbacks; the free functions use it
 * after a change to recount badges, tell the windows and start queue drains, skipping what the
 * context lacks.
 */
#include "commands/mail/context.h"

#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "mail/op_queue/schedule.h"
#include "mail/outbox/draft_cleanup.h"
#include "mail/storage/sync_state.h"
#include "platform/change_events.h"

namespace brimlet::commands::mail {

OrganiseContext OrganiseContext::with_queue(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app) {
  OrganiseContext ctx;
  ctx.pool = std::move(pool);
  ctx.app = std::move(app);
  ctx.kick = [](db::pool::PoolHandle p, std::string account, bool is_gmail) {
    ::brimlet::mail::op_queue::kick(std::move(p), std::move(account), is_gmail);
  };
  // Looked up once, when the context is built; a deleter installed later does not reach this
  // context. With none installed, the member's default refusal stays.
  if (auto deleter = ::brimlet::mail::outbox::installed_gmail_draft_deleter()) {
    ctx.delete_gmail_draft = [deleter](db::pool::PoolHandle p, std::string account,
                                       std::string draft_id) -> asio::awaitable<std::expected<void, DraftDeleteError>> {
      auto deleted = co_await deleter(std::move(p), std::move(account), std::move(draft_id));
      if (deleted) co_return std::expected<void, DraftDeleteError>{};
      const bool gone = deleted.error().kind == ::brimlet::mail::send_transport::GmailSendError::Kind::not_found;
      co_return std::unexpected(DraftDeleteError{gone, deleted.error().display()});
    };
  }
  return ctx;
}

// Answers with not_found false, so the refusal cannot be taken for a draft already gone from
// Gmail.
GmailDraftDelete OrganiseContext::unavailable_gmail_draft_delete() {
  return [](db::pool::PoolHandle, std::string, std::string) -> asio::awaitable<std::expected<void, DraftDeleteError>> {
    co_return std::unexpected(
        DraftDeleteError{false, "gmail.service_disabled: Gmail draft deletion is not available in this build"});
  };
}

asio::awaitable<void> recount_folders(db::pool::PoolHandle pool, const std::set<std::string>& folder_ids,
                                      std::string_view tag) {
  // A failed folder does not stop the ones after it.
  for (const auto& folder_id : folder_ids) {
    auto done = co_await ::brimlet::mail::storage::sync_state::refresh_folder_badges(pool, folder_id);
    if (!done)
      logging::warn("brimlet_desktop_lib::commands::mail", "[{}] unread 재계산 실패 folder={} err={}", tag, folder_id,
                    done.error());
  }
}

void emit_mail_changed(const OrganiseContext& ctx, const std::optional<std::string>& account_id,
                       const nlohmann::ordered_json& extra) {
  // A context without an app sends no event.
  if (!ctx.app) return;
  platform::emit_scoped_on_handle_with(*ctx.app, "mail", account_id, extra);
}

void kick_all(const OrganiseContext& ctx, const KickAccounts& accounts) {
  // Calling an empty std::function would throw. The map's unique keys limit this to one kick per
  // account.
  if (!ctx.kick) return;
  for (const auto& [account_id, is_gmail] : accounts) ctx.kick(ctx.pool, account_id, is_gmail);
}

}  // namespace brimlet::commands::mail
