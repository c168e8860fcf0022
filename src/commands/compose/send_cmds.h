#pragma once
// The send commands' bodies: a composed message enters the Outbox and leaves in a background task that reports
// through "mail:send_result"; a failed send is retried while the caller waits; the Outbox is listed.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

#include "db/pool.h"
#include "error/ipc_error.h"
#include "mail/compose/request.h"
#include "mail/send_transport/send_transport.h"
#include "platform/app_handle.h"

namespace brimlet::commands::compose {

inline constexpr std::string_view kSendResultEvent = "mail:send_result";

// {"account_id", "message_id", "error": null | IpcError}.
nlohmann::ordered_json mail_send_result(const std::string& account_id, const std::string& message_id,
                                        const std::optional<std::string>& failure);

// The Outbox row's id, or the failure as the command answers it: promotes the draft when one is named, else a new
// "queued" row.
asio::awaitable<std::expected<std::string, error::IpcError>> prepare_send_row(
    db::pool::PoolHandle pool, std::string account_id, const brimlet::mail::compose::ComposeRequest& request,
    std::optional<std::string> draft_id);

// Answers the row's id once the row is written and the send task is started; the send goes through `transport`
// (the installed one when null).
asio::awaitable<std::expected<std::string, error::IpcError>> start_send(
    platform::AppHandle app, db::pool::PoolHandle pool, std::string account_id,
    brimlet::mail::compose::ComposeRequest request, std::optional<std::string> draft_id,
    std::shared_ptr<brimlet::mail::send_transport::SendTransport> transport);

// Null on success, else the error; "db:mail_changed" is emitted whatever the outcome.
asio::awaitable<std::expected<void, error::IpcError>> retry_send(
    platform::AppHandle app, db::pool::PoolHandle pool, std::string account_id, std::string message_id,
    std::shared_ptr<brimlet::mail::send_transport::SendTransport> transport);

// The transport the send commands use; tests replace it (nullptr puts the real one back).
void install_send_transport(std::shared_ptr<brimlet::mail::send_transport::SendTransport> transport);
std::shared_ptr<brimlet::mail::send_transport::SendTransport> installed_send_transport();

}  // namespace brimlet::commands::compose
