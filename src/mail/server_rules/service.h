#pragma once
// The mailbox's filter rules on the mailbox service: list, read, create, change, delete and reorder. Nothing is
// kept here; every call asks the service.
#include <asio/awaitable.hpp>

#include <expected>
#include <string>
#include <vector>

#include "error/ipc_error.h"
#include "mail/mailbox_api/request.h"
#include "mail/server_rules/models.h"

namespace brimlet::mail::server_rules::service {

template <typename T>
using Result = std::expected<T, error::IpcError>;
using mailbox_api::Context;
using models::FilterDto;

asio::awaitable<Result<std::vector<FilterDto>>> list_filters(Context ctx, std::string account_id);
asio::awaitable<Result<FilterDto>> get_filter(Context ctx, std::string account_id, std::int64_t id);
// Without an order the rule takes the one after the greatest listed; when the list fails it goes without one.
asio::awaitable<Result<FilterDto>> create_filter(Context ctx, std::string account_id, FilterDto dto);
asio::awaitable<Result<FilterDto>> update_filter(Context ctx, std::string account_id, std::int64_t id, FilterDto dto);
asio::awaitable<Result<void>> delete_filter(Context ctx, std::string account_id, std::int64_t id);
asio::awaitable<Result<void>> reorder_filters(Context ctx, std::string account_id, std::vector<std::int64_t> ids);

}  // namespace brimlet::mail::server_rules::service
