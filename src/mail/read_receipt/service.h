#pragma once
// Tracked sending through the backend's read-receipt service (one receipt per recipient), the reading statistics
// of a tracked send by its Message-ID (final answers cached 30 days), and the recipient's side: reporting a read
// and asking whether one was reported, with no account and no Authorization.
#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"
#include "error/ipc_error.h"
#include "mail/compose/request.h"
#include "mail/read_receipt/models.h"
#include "platform/app_handle.h"

namespace brimlet::platform::http {
class ZephHttpClient;
}

namespace brimlet::mail::read_receipt::service {

template <typename T>
using Result = std::expected<T, error::IpcError>;

inline constexpr std::string_view kLogTarget = "brimlet_desktop_lib::mail::read_receipt";

struct ServiceContext {
  db::pool::PoolHandle pool;
  std::optional<platform::AppHandle> app;
  std::shared_ptr<platform::http::ZephHttpClient> client;
  std::string base_url;  // the read-receipt service's origin, no trailing slash
};

std::optional<std::vector<models::RrEmailAddress>> to_rr_addresses(
    const std::optional<std::vector<compose::AddrEntry>>& list);
models::SendReadReceiptRequest build_read_receipt_request(
    std::string sender_email, std::string sender_name, const compose::ComposeRequest& request,
    std::optional<std::vector<secure_mail::models::AttachmentItem>> attachments,
    const std::optional<std::string>& reply_to);

// The command's body after the main-account check.
asio::awaitable<Result<models::SendReadReceiptResponse>> send_read_receipt_mail_from_draft(
    ServiceContext ctx, std::string account_id, compose::ComposeRequest request);

// "/api/send/message-id/" + the id between angle brackets, percent-encoded as one segment.
std::string status_url(std::string_view base, std::string_view message_id);
asio::awaitable<Result<models::SendStatusResponse>> get_read_receipt_status_by_message_id(ServiceContext ctx,
                                                                                         std::string account_id,
                                                                                         std::string message_id,
                                                                                         bool force);

std::string report_url(std::string_view base, std::string_view receipt_id);
asio::awaitable<Result<models::ReadReportResponse>> report_read_receipt(ServiceContext ctx, std::string receipt_id);
asio::awaitable<Result<models::ReadReportResponse>> get_read_receipt_state(ServiceContext ctx,
                                                                           std::string receipt_id);

}  // namespace brimlet::mail::read_receipt::service
