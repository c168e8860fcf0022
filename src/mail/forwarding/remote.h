#pragma once
// The mailbox's forwarding record on the mailbox service (at most one): read, and set by create, update or
// delete as the current record and the new addresses call for. Nothing is kept here.
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "error/ipc_error.h"
#include "mail/forwarding/models.h"
#include "mail/mailbox_api/request.h"

namespace brimlet::mail::forwarding::service {

template <typename T>
using Result = std::expected<T, error::IpcError>;

// None when the mailbox has no record (an empty answer or an empty object).
asio::awaitable<Result<std::optional<models::ForwardingSettings>>> fetch_forwarding_parsed(
    mailbox_api::Context ctx, std::string account_id);
// No addresses removes the record (or sends nothing when there is none); otherwise POST or PUT.
asio::awaitable<Result<std::optional<models::ForwardingSettings>>> set_forwarding_remote(
    mailbox_api::Context ctx, std::string account_id, models::ForwardingSettings settings);

// The body as JSON; an empty or blank body is an empty object.
asio::awaitable<Result<nlohmann::json>> read_body_or_empty(platform::http::Response& response, std::string_view label);
Result<std::optional<models::ForwardingSettings>> parse_forwarding_response(const nlohmann::json& value);

}  // namespace brimlet::mail::forwarding::service
