#pragma once
// The test point every synchronisation path passes before work that a stopped account must not start.
#include <expected>
#include <optional>

#include "rt/cancellation.h"
#include "sync/sync_error.h"

namespace brimlet::sync::imap_provider {

using provider::SyncError;

// "sync.cancelled: account stopped" when the token is given and cancelled; otherwise nothing.
std::expected<void, SyncError> check_cancelled(const std::optional<rt::CancellationToken>& token);

}  // namespace brimlet::sync::imap_provider
