/*
 * Turns send failures into keyed texts for the row and later reads a class back from the front of
 * such a text. Writers and reader share the key constants below, so changing one also changes how
 * rows already stored are classed.
 */
#include "mail/outbox/send_error.h"

#include <fmt/format.h>

#include "mail/outbox/unknown_outcome.h"

namespace brimlet::mail::outbox {
namespace {

constexpr std::string_view kConnectFailed = "error.network.smtp_connect_failed";
constexpr std::string_view kGmailConnectFailed = "error.network.gmail_connect_failed";
constexpr std::string_view kInterrupted = "error.mail.send_interrupted";
constexpr std::string_view kSendFailed = "error.mail.send_failed";

}  // namespace

std::string_view failure_class_name(SendFailureClass value) noexcept {
  switch (value) {
    case SendFailureClass::Unreachable: return "Unreachable";
    case SendFailureClass::Interrupted: return "Interrupted";
    default: return "Rejected";
  }
}

// Only the start of the text counts; a key quoted further in has no effect. Both connect failure
// keys, SMTP and Gmail, give the same class, and an unknown key falls to Rejected.
SendFailureClass from_send_error(std::optional<std::string_view> text) noexcept {
  if (!text) return SendFailureClass::Rejected;
  if (text->starts_with(kConnectFailed) || text->starts_with(kGmailConnectFailed)) return SendFailureClass::Unreachable;
  if (text->starts_with(kInterrupted)) return SendFailureClass::Interrupted;
  return SendFailureClass::Rejected;
}

// Transport with "error.mail.send_failed: timeout" becomes "error.mail.send_interrupted: smtp
// timeout". Taking the old key off first keeps the stored text from starting with two keys, of
// which only the outer one would be read.
std::string smtp_send_error_key(smtp_client::SmtpFailure failure, std::string_view message) {
  const std::string send_failed = fmt::format("{}: ", kSendFailed);
  const std::string connect_failed = fmt::format("{}: ", kConnectFailed);
  // At most one key is removed: a second one behind it stays as part of the message.
  if (message.starts_with(send_failed))
    message.remove_prefix(send_failed.size());
  else if (message.starts_with(connect_failed))
    message.remove_prefix(connect_failed.size());
  switch (failure) {
    case smtp_client::SmtpFailure::Unreachable: return fmt::format("{}: {}", kConnectFailed, message);
    case smtp_client::SmtpFailure::Transport: return fmt::format("{}: smtp {}", kInterrupted, message);
    default: return fmt::format("{}: {}", kSendFailed, message);
  }
}

std::string smtp_send_error_key(const smtp_client::SmtpSendError& error) {
  // An unknown outcome takes precedence over the failure kind; a known one is keyed by kind in the
  // overload above.
  if (!error.outcome_unknown) return smtp_send_error_key(error.failure, error.message);
  std::string_view detail = error.message;
  const std::string send_failed = fmt::format("{}: ", kSendFailed);
  if (detail.starts_with(send_failed)) detail.remove_prefix(send_failed.size());
  return fmt::format("{} smtp {}", kOutcomeUnknown, detail);
}

// A network error "offline" with detail "dns" gives the connect failure key, then ": oauth_token
// [code] offline dns".
std::string oauth_token_send_error(const error::IpcError& error) {
  const auto key = error.code == error::ErrorCode::network ? kConnectFailed : kSendFailed;
  std::string text = fmt::format("{}: oauth_token [{}] {}", key, error::code_text(error.code), error.message);
  if (error.detail) text += " " + *error.detail;
  return text;
}

smtp_client::SmtpSendError oauth_refresh_after_auth_reject(const error::IpcError& refresh_error,
                                                           const smtp_client::SmtpSendError& smtp_error) {
  if (refresh_error.code != error::ErrorCode::network) return smtp_error;
  // The message already starts with the connect failure key. smtp_send_error_key strips it and
  // puts it back for Unreachable, so the stored text carries it once.
  return smtp_client::SmtpSendError{
      fmt::format("{} (smtp auth rejected: {})", oauth_token_send_error(refresh_error), smtp_error.message),
      smtp_client::SmtpFailure::Unreachable};
}

error::IpcError classify_send_error(std::string_view text) {
  auto split = error::split_keyed_message(std::string(text));
  error::IpcError out;
  // Tested on the whole text, before key and detail go their separate ways.
  out.code = text.starts_with("error.mail.policy_email_sync_denied") ? error::ErrorCode::validation
                                                                      : error::ErrorCode::internal;
  out.message = std::move(split.key);
  out.detail = std::move(split.detail);
  return out;
}

}  // namespace brimlet::mail::outbox
