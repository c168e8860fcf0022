#pragma once
// Secure mail goes through the backend's secure-send service instead of SMTP: the recipients get a link that
// expires. A send is one POST (repeated only after a token renewal) whose answer, or error, is the whole outcome;
// nothing is stored locally. The mail is then asked about, renewed or removed by the id the send answered.
#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"
#include "error/ipc_error.h"
#include "mail/compose/request.h"
#include "mail/secure_mail/models.h"
#include "platform/app_handle.h"

namespace brimlet::platform::http {
class ZephHttpClient;
}

namespace brimlet::mail::secure_mail::service {

template <typename T>
using Result = std::expected<T, error::IpcError>;

inline constexpr std::string_view kLogTarget = "brimlet_desktop_lib::mail::secure_mail";

struct ServiceContext {
  db::pool::PoolHandle pool;
  std::optional<platform::AppHandle> app;
  std::shared_ptr<platform::http::ZephHttpClient> client;
  std::string base_url;  // the secure-send service's origin, no trailing slash
};

// The send itself; the caller has checked the account.
asio::awaitable<Result<models::SendSecureMailResponse>> send_secure_mail(ServiceContext ctx, std::string account_id,
                                                                         models::SendSecureMailRequest request);

// The compose request's files (read whole, base64) then its inline images, after the 25 MiB check on sizes alone;
// none when the request has neither. The request must already hold only files the user may attach.
Result<std::optional<std::vector<models::AttachmentItem>>> collect_secure_attachments(
    const compose::ComposeRequest& request);
std::optional<std::vector<models::RecipientItem>> to_recipient_items(
    const std::optional<std::vector<compose::AddrEntry>>& list);
models::SendSecureMailRequest build_secure_mail_request(std::string sender_email, std::string sender_name,
                                                        const compose::ComposeRequest& request,
                                                        std::optional<std::vector<models::AttachmentItem>> attachments,
                                                        std::optional<std::string> expires_at, bool read_receipt,
                                                        const std::optional<std::string>& reply_to);

struct DraftSend {
  std::optional<std::string> expires_at;
  bool read_receipt = false;
};
asio::awaitable<Result<models::SendSecureMailResponse>> send_secure_mail_from_draft(ServiceContext ctx,
                                                                                    std::string account_id,
                                                                                    compose::ComposeRequest request,
                                                                                    DraftSend draft);

asio::awaitable<Result<models::SecureMailStatusResponse>> get_secure_mail_status(ServiceContext ctx,
                                                                                 std::string account_id,
                                                                                 std::string secure_mail_id);
asio::awaitable<Result<bool>> renew_secure_mail(ServiceContext ctx, std::string account_id,
                                                std::string secure_mail_id);
asio::awaitable<Result<bool>> remove_secure_mail(ServiceContext ctx, std::string account_id,
                                                 std::string secure_mail_id);

// The renewal and removal answer: an empty body is the 2xx test, a bare boolean itself, a wrapper its code 200.
Result<bool> parse_wrapper_ok_with_preview(int status, std::string_view body, std::string_view operation,
                                           std::string_view account_id, std::string_view secure_mail_id);

}  // namespace brimlet::mail::secure_mail::service
