/*
 * Reads the token at the moment of the call without waiting; an absent token never stops work.
 */
#include "sync/imap_provider/cancel.h"

namespace brimlet::sync::imap_provider {

std::expected<void, SyncError> check_cancelled(const std::optional<rt::CancellationToken>& token) {
  if (token && token->is_cancelled()) return std::unexpected(SyncError::account_stopped());
  return {};
}

}  // namespace brimlet::sync::imap_provider
