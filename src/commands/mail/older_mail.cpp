/*
 * Answers a request for older mail by picking one of two fetch functions carried in the context
 * and translating its result into a command answer. Virtual mailboxes return early, then the
 * folder's ownership is checked, then the account's sync profile decides between Gmail and IMAP.
 * The Gmail function comes from a process-wide slot that is copied into a context when that
 * context is built, so installing one later does not reach contexts that already exist.
 */
#include "commands/mail/older_mail.h"

#include <nlohmann/json.hpp>

#include "account/sync_profile.h"
#include "logging/log.h"
#include "mail/storage/folders.h"
#include "platform/change_events.h"
#include "sync/locks.h"

namespace brimlet::commands::mail {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::mail";
using error::IpcError;
using sync::provider::SyncError;

}  // namespace

OlderFetch OlderMailContext::imap_older_window() {
  return [](db::pool::PoolHandle pool, std::optional<platform::AppHandle>, std::string account_id,
            std::string folder_id) -> asio::awaitable<std::expected<OlderResult, SyncError>> {
    // Taken before the call below, which moves account_id away.
    auto token = sync::locks::account_cancel_token(account_id);
    auto result = co_await sync::imap_provider::older::fetch_older_batch(std::move(pool), std::move(account_id),
                                                                         std::move(folder_id), token, false);
    co_return result;
  };
}

OlderFetch OlderMailContext::unavailable_gmail_older() {
  return [](db::pool::PoolHandle, std::optional<platform::AppHandle>, std::string,
            std::string) -> asio::awaitable<std::expected<OlderResult, SyncError>> {
    co_return std::unexpected(SyncError::connection("gmail synchroniser not available"));
  };
}

namespace {
// The static is built on first use and holds the failing fetch until install_gmail_older replaces
// it. The slot has no lock, hence the rule that installation comes before commands run.
OlderFetch& gmail_older_slot() {
  static OlderFetch slot = OlderMailContext::unavailable_gmail_older();
  return slot;
}
}  // namespace

OlderFetch OlderMailContext::installed_gmail_older() { return gmail_older_slot(); }
void OlderMailContext::install_gmail_older(OlderFetch fetch) { gmail_older_slot() = std::move(fetch); }

asio::awaitable<std::expected<OlderResult, IpcError>> fetch_older_messages(OlderMailContext ctx, std::string account_id,
                                                                           std::string folder_id) {
  logging::debug(kTarget, "[IPC fetch_older_messages] account_id={} folder_id={}", account_id, folder_id);
  // The bare prefix counts as virtual too, being eight characters long. The answer is a default
  // result, given before the database is touched.
  if (folder_id.size() > 7 && folder_id.starts_with("virtual:")) {
    logging::debug(kTarget, "[IPC fetch_older_messages] 가상 메일박스 — 종단 응답 folder_id={}", folder_id);
    co_return OlderResult{};
  }
  // The folder must be one of the account's: an unknown one is not found, before any server is asked.
  auto folder = co_await brimlet::mail::storage::get_folder(ctx.pool, folder_id);
  if (!folder) co_return std::unexpected(IpcError::from_keyed(std::move(folder.error())));
  // A folder of another account gets the same answer as a missing one.
  if (!*folder || (*folder)->account_id != account_id)
    co_return std::unexpected(IpcError::not_found("error.mail.not_found"));
  auto profile = co_await account::manager::get_sync_profile(ctx.pool, account_id);
  // A profile that could not be read leaves this false, and the request goes the IMAP way.
  const bool gmail = profile && profile->provider == "gmail";
  std::expected<OlderResult, SyncError> result;
  if (gmail) {
    logging::debug(kTarget, "[IPC fetch_older_messages] gmail 계정 — backfill 라운드 실행 account_id={}", account_id);
    auto done = co_await ctx.gmail(ctx.pool, ctx.app, account_id, folder_id);
    result = std::move(done);
  } else {
    auto done = co_await ctx.imap(ctx.pool, ctx.app, account_id, folder_id);
    result = std::move(done);
  }
  if (!result) {
    if (result.error().kind == sync::provider::SyncErrorKind::Auth) {
      if (gmail)
        logging::warn(kTarget, "[IPC fetch_older_messages] gmail 인증 실패 — 재인증 필요 이벤트 발행 account_id={}",
                      account_id);
      else
        logging::warn(kTarget, "[IPC fetch_older_messages] 인증 실패 — 재인증 필요 이벤트 발행 account_id={}",
                      account_id);
      // A failed emit is ignored, so the caller gets the authentication error either way.
      if (ctx.app) (void)ctx.app->emit_all("oauth_reauth_required", nlohmann::ordered_json(account_id));
    }
    co_return std::unexpected(IpcError::from_keyed(result.error().text()));
  }
  // A round that brought nothing emits no change event.
  if (result->fetched > 0 && ctx.app)
    platform::emit_scoped_on_handle_with(*ctx.app, "mail", account_id, nlohmann::json(nullptr));
  co_return *result;
}

}  // namespace brimlet::commands::mail
