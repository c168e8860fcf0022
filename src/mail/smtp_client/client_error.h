#pragma once
// The errors of the SMTP exchange itself. Their texts reach stored send errors and the failure classification,
// so their wording is fixed: "permanent error (550): ...", "internal client error: ...", "Connection error: ...".
#include <cstdint>
#include <optional>
#include <string>

#include "mail/smtp_client/failure.h"

namespace brimlet::mail::smtp_client {

struct ClientError {
  enum class Kind {
    transient,    // a 4xx reply
    permanent,    // a 5xx reply
    response,     // a reply that is malformed or not the one the step needs
    internal,     // the client refused to go on (no mechanism, no STARTTLS, envelope checks)
    connection,   // the TLS handshake failed (a refused certificate included)
    network,      // reading or writing failed, or the server closed the connection
    tls,          // a TLS failure once the handshake was done
    shut_down,    // the stream was closed under the client
  };
  Kind kind = Kind::internal;
  std::string cause;
  std::optional<std::uint16_t> reply_code;  // for transient and permanent
  // Set when the failure came after the message's final dot was written and before a 4xx/5xx or 2xx answer to
  // it was read: the server may have taken the message.
  bool outcome_unknown = false;

  static ClientError reply(std::uint16_t code, std::string text);
  static ClientError of(Kind kind, std::string cause) {
    return ClientError{kind, std::move(cause), std::nullopt, false};
  }

  std::string text() const;
  bool is_tls() const noexcept { return kind == Kind::tls; }
  // Whether the server is still in a state to take QUIT (it answered; the stream is intact).
  bool stream_intact() const noexcept;
};

// An opening failure: "error.network.smtp_connect_failed: " + the client's text, classified, with the reply code.
SmtpOpenError connection_error(const ClientError& error);

}  // namespace brimlet::mail::smtp_client
