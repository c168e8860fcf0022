/*
 * Saves a signature that the user creates or edits, on the server where the account allows it and
 * in the local store. Both coroutines prepare the title and HTML first, then check the account,
 * and write the local row last. They part ways when the server step fails: creating falls back to
 * a local-only signature, while updating stops and leaves the stored row as it was. The server
 * calls come in through ServerSteps, so the caller chooses them.
 */
#include "commands/signature/bodies.h"
#include "logging/log.h"
#include "mail/signature/sanitize.h"
#include "mail/signature/storage.h"

namespace brimlet::commands::signature {
namespace {

using error::IpcError;
using brimlet::mail::signature::models::Signature;
using brimlet::mail::signature::models::SignatureSource;
namespace models = brimlet::mail::signature::models;
namespace storage = brimlet::mail::signature::storage;
namespace server_api = brimlet::mail::signature::server_api;
constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::signature";

IpcError write_database_error(std::string text) { return IpcError{error::ErrorCode::database, std::move(text), {}, {}}; }

struct Front {
  std::string title;
  std::string html;
};

// The title cut, the sanitizer and the size limit, before anything is read or sent.
Result<Front> common_front(std::string_view title, std::string_view html) {
  Front out{models::cut_title(title), brimlet::mail::signature::sanitize::sanitize_signature_html(html)};
  // The size is that of the sanitized HTML in bytes, not of the raw input, and a result of exactly
  // the limit still passes.
  if (out.html.size() > models::kSignatureMaxBytes) {
    return std::unexpected(models::to_ipc_error(models::SignatureTooLarge{out.html.size()}));
  }
  return out;
}

}  // namespace

asio::awaitable<Result<Signature>> create_signature_with(ServerContext ctx, std::string account_id, std::string title,
                                                         std::string html, ServerSteps steps) {
  auto front = common_front(title, html);
  if (!front) co_return std::unexpected(front.error());
  auto known = co_await ensure_account(ctx.pool, account_id);
  if (!known) co_return std::unexpected(known.error());
  auto allowed = co_await server_api::server_signature_allowed(ctx.pool, account_id);
  if (!allowed) co_return std::unexpected(allowed.error());
  if (*allowed) {
    auto created = co_await steps.create(ctx, account_id, front->title, front->html);
    // The server's id becomes the key of the local row, so a success without an id cannot be
    // stored as a server signature and falls through to the local path.
    if (created && !created->id.empty()) {
      auto stored = co_await storage::upsert_signature(ctx.pool, account_id, created->id, front->title, front->html,
                                                       false, true, SignatureSource::server);
      if (!stored) co_return std::unexpected(write_database_error(stored.error()));
      co_return std::move(*stored);
    }
    if (created) {
      logging::warn(kTarget, "[signature] 서버 create 응답에 gid 없음 — 로컬만 저장");
    } else {
      logging::warn(kTarget, "[signature] 서버 저장 실패, 로컬만 저장: {}", created.error().display());
    }
  }
  // Reached when the account may not use server signatures, when the server call failed, or when
  // its answer had no id. A failed account or permission check has returned before this.
  auto local = co_await server_api::local_only_signature(ctx.pool, account_id, front->title, front->html);
  co_return local;
}

asio::awaitable<Result<Signature>> update_signature_with(ServerContext ctx, std::string account_id,
                                                         std::string signature_id, std::string title, std::string html,
                                                         ServerSteps steps) {
  auto front = common_front(title, html);
  if (!front) co_return std::unexpected(front.error());
  auto known = co_await ensure_account(ctx.pool, account_id);
  if (!known) co_return std::unexpected(known.error());
  auto existing = co_await storage::get_signature(ctx.pool, account_id, signature_id);
  if (!existing) co_return std::unexpected(write_database_error(existing.error()));
  // These values hold when no row has this id: the signature is then stored as a non-default
  // server one, with no server call made.
  bool is_default = false;
  SignatureSource source = SignatureSource::server;
  if (*existing) {
    // Refused before the server step, so neither side changes.
    if ((*existing)->source == SignatureSource::appconfig) {
      co_return std::unexpected(IpcError::validation("error.signature.appconfig_not_editable"));
    }
    is_default = (*existing)->is_default;
    source = (*existing)->source;
    // A local id skips both the permission check and the server call; only the stored row changes.
    if (!models::is_local_id(signature_id)) {
      auto allowed = co_await server_api::server_signature_allowed(ctx.pool, account_id);
      if (!allowed) co_return std::unexpected(allowed.error());
      if (*allowed) {
        auto updated = co_await steps.update(ctx, account_id, signature_id, front->title, front->html);
        // Returning here keeps the old local text when the server refuses the new one, so the two
        // do not drift apart.
        if (!updated) co_return std::unexpected(updated.error());
      }
    }
  }
  // The default mark and source read above are written back, because an edit changes only title
  // and HTML.
  auto stored = co_await storage::upsert_signature(ctx.pool, account_id, signature_id, front->title, front->html,
                                                   is_default, true, source);
  if (!stored) co_return std::unexpected(write_database_error(stored.error()));
  co_return std::move(*stored);
}

}  // namespace brimlet::commands::signature
