#pragma once
// The sweep of sub accounts left half-added: both onboarding markers still set.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "error/ipc_error.h"

namespace brimlet::app {
struct AppState;
}

namespace brimlet::account::sweep {

// `created_before` (RFC 3339): only accounts added before that moment are candidates; none: every account.
asio::awaitable<std::expected<std::vector<std::string>, error::IpcError>> find_incomplete_onboarding_accounts(
    const app::AppState& state, std::optional<std::string> created_before = std::nullopt);
// Deletes every candidate it can, one at a time; answers the deleted ids in order. Emits "db:accounts_changed"
// once when anything was deleted.
asio::awaitable<std::expected<std::vector<std::string>, error::IpcError>> sweep_incomplete_onboarding_internal(
    const app::AppState& state, std::optional<std::string> created_before = std::nullopt);

}  // namespace brimlet::account::sweep
