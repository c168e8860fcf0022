#pragma once
// The mailbox's app password, changed on the mailbox service. The new password leaves the process only in the
// request body: no log line, error or detail holds it.
#include <asio/awaitable.hpp>

#include <expected>
#include <string>

#include "error/ipc_error.h"
#include "mail/mailbox_api/request.h"

namespace brimlet::mail::app_password::service {

template <typename T>
using Result = std::expected<T, error::IpcError>;

// The account must have its own backend identity; its token, or the gate's refusal.
asio::awaitable<Result<std::string>> own_identity_token(db::pool::PoolHandle pool, std::string account_id);
asio::awaitable<Result<void>> change_app_password(mailbox_api::Context ctx, std::string account_id,
                                                  std::string new_password);

}  // namespace brimlet::mail::app_password::service
