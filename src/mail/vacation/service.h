#pragma once
// The mailbox's vacation reply on the mailbox service (at most one): read, create, update and delete. Nothing is
// kept here.
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "error/ipc_error.h"
#include "mail/mailbox_api/request.h"
#include "mail/vacation/models.h"

namespace brimlet::mail::vacation::service {

template <typename T>
using Result = std::expected<T, error::IpcError>;
using models::VacationSettings;

asio::awaitable<Result<std::optional<VacationSettings>>> fetch_vacation(mailbox_api::Context ctx,
                                                                        std::string account_id);
// The settings the service answered, or those sent when its answer holds none.
asio::awaitable<Result<VacationSettings>> create_vacation(mailbox_api::Context ctx, std::string account_id,
                                                          VacationSettings settings);
asio::awaitable<Result<VacationSettings>> update_vacation(mailbox_api::Context ctx, std::string account_id,
                                                          VacationSettings settings);
asio::awaitable<Result<void>> delete_vacation_remote(mailbox_api::Context ctx, std::string account_id);

asio::awaitable<Result<nlohmann::json>> read_body_or_empty(platform::http::Response& response, std::string_view label);
Result<std::optional<VacationSettings>> parse_vacation_response(const nlohmann::json& value);

}  // namespace brimlet::mail::vacation::service
