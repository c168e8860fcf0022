/*
 * Deletes a signature and then clears the default choices that pointed at it. The order is account
 * check, server step where one applies, local row, settings reset with its push, and last the
 * signature event. A refused server step therefore leaves the local row and the choices untouched,
 * and listeners hear of the deletion after the choices have been reset.
 */
#include <nlohmann/json.hpp>

#include "commands/signature/bodies.h"
#include "logging/log.h"
#include "mail/signature/storage.h"
#include "settings/events.h"
#include "settings/repo.h"
#include "settings/sync_hooks.h"

namespace brimlet::commands::signature {
namespace {

using error::IpcError;
using brimlet::mail::signature::models::SignatureSource;
namespace models = brimlet::mail::signature::models;
namespace storage = brimlet::mail::signature::storage;
namespace server_api = brimlet::mail::signature::server_api;
constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::signature";
constexpr std::string_view kResetContext = "signature/reset";

IpcError remove_database_error(std::string text) { return IpcError{error::ErrorCode::database, std::move(text), {}, {}}; }

// An unset choice or a JSON value that is not a string names no signature.
bool names(const std::optional<nlohmann::json>& value, const std::string& signature_id) {
  return value && value->is_string() && value->get<std::string>() == signature_id;
}

// The choices of the account's own scope that named the deleted signature go back to their words, and the
// account's settings are pushed: the main account's through the main push, a sub account's through its own.
asio::awaitable<Result<void>> reset_default_choices(ServerContext ctx, std::string account_id,
                                                    std::string signature_id) {
  auto scope = co_await choice_scope(ctx.pool, account_id);
  if (!scope) co_return std::unexpected(scope.error());
  settings::SettingsRepo repo(ctx.pool);
  // Both choices are read before either is written, so a failed read leaves them both as they
  // were.
  auto for_new = co_await repo.get(*scope, "signatureForNew");
  if (!for_new) co_return std::unexpected(for_new.error());
  auto for_reply = co_await repo.get(*scope, "signatureForReplyForward");
  if (!for_reply) co_return std::unexpected(for_reply.error());
  std::vector<std::pair<std::string, std::string>> resets;
  // The fallback words differ by key. If "abc" is deleted and both choices hold it, new mail goes
  // to "default" and replies and forwards to "none"; a choice holding another id is left alone.
  if (names(*for_new, signature_id)) resets.emplace_back("signatureForNew", "default");
  if (names(*for_reply, signature_id)) resets.emplace_back("signatureForReplyForward", "none");
  // Nothing named the signature, so no settings event or push is needed.
  if (resets.empty()) co_return Result<void>{};
  std::vector<std::string> fields;
  for (const auto& [key, value] : resets) {
    auto written = co_await repo.set(*scope, key, nlohmann::json(value));
    if (!written) co_return std::unexpected(written.error());
    // Collects the keys actually written; the sub account push below takes this list, while the
    // main push takes none.
    fields.push_back(key);
    logging::info(kTarget, "[signature] 삭제된 기본 서명 설정 리셋: key={}, value={}, deleted={}", key, value,
                  signature_id);
    if (ctx.app) {
      // The value is already stored by now, so a failed event is logged and does not fail the
      // deletion.
      auto sent = settings::emit_settings_changed_checked(*ctx.app, *scope, key, settings::SettingsOp::upsert);
      if (!sent) logging::warn(kTarget, "[signature] 리셋 emit 실패 — UI invalidate 안 됨: {}", sent.error());
    }
  }
  const auto& hooks = settings::sync_hooks::current();
  // Relies on choice_scope returning exactly "account" for the main account; sub accounts have
  // "account:" and their id.
  const bool main_scope = *scope == "account";
  // Either hook may be empty, and calling an empty std::function would throw, so each is tested
  // together with its scope.
  if (main_scope && hooks.queue_push_for_main) {
    hooks.queue_push_for_main(account_id, std::string(kResetContext));
  } else if (!main_scope && hooks.queue_sub_push) {
    hooks.queue_sub_push(account_id, std::string(kResetContext), std::move(fields));
  } else {
    // The reset stays dirty, so the settings synchronisation pushes it once it runs.
    logging::warn(kTarget, "[signature] 리셋 push 대기열 없음 — 설정 동기화 미설치: account_id={}", account_id);
  }
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<void>> delete_signature_with(ServerContext ctx, std::string account_id,
                                                    std::string signature_id, ServerSteps steps) {
  // The choices reset below live in the account's settings scope, which an id naming no account does not have.
  auto account = co_await ensure_account(ctx.pool, account_id);
  if (!account) co_return std::unexpected(account.error());
  auto existing = co_await storage::get_signature(ctx.pool, account_id, signature_id);
  if (!existing) co_return std::unexpected(remove_database_error(existing.error()));
  // A missing row skips the source check and the server step, but the local delete and the reset
  // are still attempted. A repeated call can thus reach a reset that failed after the row was
  // gone.
  if (*existing) {
    // The organisation's signature is read-only and is refused before any server or local change.
    if ((*existing)->source == SignatureSource::appconfig) {
      co_return std::unexpected(IpcError::validation("error.signature.appconfig_not_deletable"));
    }
    // Ids made locally are unknown to the server, so its step is left out; it is also left out
    // when the account is not allowed server signatures.
    if (!models::is_local_id(signature_id)) {
      auto allowed = co_await server_api::server_signature_allowed(ctx.pool, account_id);
      if (!allowed) co_return std::unexpected(allowed.error());
      if (*allowed) {
        auto removed = co_await steps.remove(ctx, account_id, signature_id);
        if (!removed) co_return std::unexpected(removed.error());
      }
    }
  }
  auto deleted = co_await storage::delete_signature(ctx.pool, account_id, signature_id);
  if (!deleted) co_return std::unexpected(remove_database_error(deleted.error()));
  logging::info(kTarget, "[signature] 삭제 완료: account_id={}, signature_id={}", account_id, signature_id);
  // An error here is returned although the row is already deleted, and the signature event below
  // is then not sent.
  auto reset = co_await reset_default_choices(ctx, account_id, signature_id);
  if (!reset) co_return std::unexpected(reset.error());
  emit_signatures_changed(ctx);
  co_return Result<void>{};
}

}  // namespace brimlet::commands::signature
