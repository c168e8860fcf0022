#include "commands/signature/bodies.h"
#include "logging/log.h"
#include "mail/signature/storage.h"

namespace brimlet::commands::signature {

// A server signature's mark changes on the server first: a refused step leaves the local mark as it was, since
// the next synchronisation would put the server's back anyway.
asio::awaitable<Result<void>> set_default_signature_with(ServerContext ctx, std::string account_id,
                                                         std::string signature_id, bool is_default,
                                                         ServerSteps steps) {
  namespace models = brimlet::mail::signature::models;
  if (!models::is_local_id(signature_id) && signature_id != models::kAppconfigSignatureId) {
    auto allowed = co_await brimlet::mail::signature::server_api::server_signature_allowed(ctx.pool, account_id);
    if (!allowed) co_return std::unexpected(allowed.error());
    if (*allowed) {
      auto marked = co_await steps.set_default(ctx, account_id, signature_id, is_default);
      if (!marked) co_return std::unexpected(marked.error());
    }
  }
  auto changed = co_await brimlet::mail::signature::storage::set_default_mark(ctx.pool, account_id, signature_id, is_default);
  if (!changed) co_return std::unexpected(error::IpcError{error::ErrorCode::database, changed.error(), {}, {}});
  emit_signatures_changed(ctx);
  co_return Result<void>{};
}

}  // namespace brimlet::commands::signature
