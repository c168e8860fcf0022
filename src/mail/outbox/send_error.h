#pragma once
// The keyed texts a failed send leaves behind, and the class read back from a stored one: an unreachable server
// is re-sent automatically, an interrupted transfer is told apart from a refusal, everything else is a refusal.
#include <optional>
#include <string>
#include <string_view>

#include "error/ipc_error.h"
#include "mail/smtp_client/failure.h"

namespace brimlet::mail::outbox {

enum class SendFailureClass { Unreachable, Interrupted, Rejected };

std::string_view failure_class_name(SendFailureClass value) noexcept;

// The class of a stored failure text (none reads as Rejected).
SendFailureClass from_send_error(std::optional<std::string_view> text) noexcept;

// The text to store for an SMTP failure: one known key taken off the message's front, then the class's key.
std::string smtp_send_error_key(smtp_client::SmtpFailure failure, std::string_view message);
// As above, and a send the server may have taken (its answer to the message's end never came) is stored as of
// unknown outcome, so that a retry looks for it in Sent or warns instead of sending it again.
std::string smtp_send_error_key(const smtp_client::SmtpSendError& error);

// The text to store when obtaining the OAuth token failed: a connect failure for a NETWORK error (re-sent later),
// a send failure otherwise.
std::string oauth_token_send_error(const error::IpcError& error);

// A refused XOAUTH2 login whose token renewal failed: for lack of a network it becomes a connect failure (so the
// automatic re-send picks it up); any other renewal failure keeps the authentication refusal.
smtp_client::SmtpSendError oauth_refresh_after_auth_reject(const error::IpcError& refresh_error,
                                                           const smtp_client::SmtpSendError& smtp_error);

// The error the web UI receives for a send failure text: VALIDATION for the policy refusal, INTERNAL otherwise;
// key and detail split at the first colon.
error::IpcError classify_send_error(std::string_view text);

}  // namespace brimlet::mail::outbox
