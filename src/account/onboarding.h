#pragma once
// The onboarding markers of an account: "onboardingPending" and "onboardingNewAccount" in the scope
// "account:<id>"; only the JSON boolean true counts as set.
#include <asio/awaitable.hpp>

#include <expected>
#include <string>

#include "db/pool.h"
#include "error/ipc_error.h"

namespace brimlet::account::onboarding {

// Writes "onboardingPending", and "onboardingNewAccount" too unless the account existed before (a reset). Stops
// at the first failing write.
asio::awaitable<std::expected<void, error::IpcError>> mark_onboarding_pending(db::pool::PoolHandle pool,
                                                                             std::string account_id, bool existed);
asio::awaitable<bool> is_onboarding_pending(db::pool::PoolHandle pool, std::string account_id);

}  // namespace brimlet::account::onboarding
