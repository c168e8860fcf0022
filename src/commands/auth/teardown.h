#pragma once
// Removing every account at logout: all accounts are stopped first, and only when every one stopped in time are
// they deleted, so that a logout either completes or leaves the device as it was.
#include <asio/awaitable.hpp>

#include <expected>
#include <string>
#include <vector>

#include "error/ipc_error.h"

namespace brimlet::app {
struct AppState;
}

namespace brimlet::commands::auth {

struct TeardownFailure {
  error::IpcError error;
  // Every account (a stop ran out of time; all were revived) or the accounts whose deletion failed; empty when the
  // account list could not be read.
  std::vector<std::string> account_ids;
};

asio::awaitable<std::expected<void, TeardownFailure>> teardown_all_accounts(const app::AppState& state);

}  // namespace brimlet::commands::auth
