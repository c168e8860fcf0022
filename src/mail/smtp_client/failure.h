#pragma once
// How an SMTP operation failed. The class decides what the callers do next (automatic re-send for an unreachable
// server, a refusal shown to the user, ...); the message is a keyed text that callers store as it stands.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brimlet::mail::smtp_client {

enum class SmtpFailure {
  Unreachable,  // name lookup, TCP, TLS, an opening time-out, an unsupported security setting
  Transport,    // the connection broke or misbehaved once open, or the client refused to go on
  Auth,         // the server refused the credentials
  Protocol,     // any other SMTP error reply
};

// The variant name, for log lines.
std::string_view failure_name(SmtpFailure failure) noexcept;

struct SmtpSendError {
  std::string message;  // "error.<area>.<reason>: <detail>"
  SmtpFailure failure = SmtpFailure::Transport;
  // The whole message went out and the server's answer to its end never came (the connection broke, the answer
  // was unreadable, the time limit passed): the server may hold the message, so it must not be sent again blindly.
  bool outcome_unknown = false;
};

// An opening failure also says which SMTP reply ended it, when one did (e.g. 535).
struct SmtpOpenError {
  SmtpSendError error;
  std::optional<std::uint16_t> reply_code;
};

// The class of a client error: its reply code (when it was an SMTP reply), its text, and whether the client
// saw it as a TLS error.
SmtpFailure classify_smtp_failure(std::optional<std::uint16_t> reply_code, std::string_view text, bool tls_error);

}  // namespace brimlet::mail::smtp_client
