#include "mail/smtp_client/client_error.h"

#include <fmt/core.h>

namespace brimlet::mail::smtp_client {

ClientError ClientError::reply(std::uint16_t code, std::string text) {
  return ClientError{code >= 500 ? Kind::permanent : Kind::transient, std::move(text), code, false};
}

std::string ClientError::text() const {
  auto with_cause = [this](std::string_view head) {
    return cause.empty() ? std::string(head) : fmt::format("{}: {}", head, cause);
  };
  switch (kind) {
    case Kind::transient: return with_cause(fmt::format("transient error ({})", reply_code.value_or(0)));
    case Kind::permanent: return with_cause(fmt::format("permanent error ({})", reply_code.value_or(0)));
    case Kind::response: return with_cause("response error");
    case Kind::internal: return with_cause("internal client error");
    case Kind::connection: return with_cause("Connection error");
    case Kind::network: return with_cause("network error");
    case Kind::tls: return with_cause("tls error");
    case Kind::shut_down: return with_cause("transport has been shut down");
  }
  return with_cause("internal client error");
}

bool ClientError::stream_intact() const noexcept {
  return kind == Kind::transient || kind == Kind::permanent || kind == Kind::internal || kind == Kind::response;
}

SmtpOpenError connection_error(const ClientError& error) {
  auto text = error.text();
  auto failure = classify_smtp_failure(error.reply_code, text, error.is_tls());
  return SmtpOpenError{SmtpSendError{"error.network.smtp_connect_failed: " + text, failure}, error.reply_code};
}

}  // namespace brimlet::mail::smtp_client
