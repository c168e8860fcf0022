#pragma once
// The one way the send routines reach the network: an interface, so tests count deliveries with a fake and the
// routines never call the SMTP session or the Gmail client directly.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"
#include "platform/app_handle.h"
#include "mail/compose/builder.h"
#include "mail/smtp_client/client.h"
#include "mail/smtp_client/failure.h"
#include "mail/smtp_client/protocol.h"

namespace brimlet::mail::send_transport {

using smtp_client::SmtpAuth;
using smtp_client::SmtpMessage;
using smtp_client::SmtpSendError;

// The Gmail API's answer to a send.
struct GmailSendResponse {
  std::string id;
  std::string thread_id;
  std::vector<std::string> label_ids;
};

// Why a Gmail send failed (gmail_send_error.h makes it from the client's error). `service_disabled` is a refusal
// (the API is off for the project), never taken for an interrupted transfer.
struct GmailSendError {
  // connect, token_refresh and transport are the three sub-kinds of a failed request: no connection, no token
  // for lack of a network, and a request that broke off after it was under way.
  enum class Kind { service_disabled, auth, rate_limited, http, not_found, connect, token_refresh, transport, local, parse };
  Kind kind = Kind::service_disabled;
  std::string message;

  // The text without the kind: for the transport sub-kinds it begins with their label ("connect: ", ...).
  std::string payload() const;
  // The kind's name, ": " and the payload.
  std::string display() const;
};

// The outgoing server of an account, as its settings name it.
struct SmtpServer {
  std::string host;
  std::uint16_t port = 0;
  std::string security;
  std::string user;
};

using SmtpResult = std::expected<void, SmtpSendError>;

// One open, authenticated connection for sending several messages (individual sending); used by one task at a
// time, closed when dropped.
class SmtpSendSession {
 public:
  virtual ~SmtpSendSession() = default;
  virtual asio::awaitable<SmtpResult> send(const SmtpMessage& message) = 0;
};

class SendTransport {
 public:
  virtual ~SendTransport() = default;
  // Delivers one message over a connection of its own.
  virtual asio::awaitable<SmtpResult> smtp_send(SmtpServer server, SmtpAuth auth, SmtpMessage message) = 0;
  virtual asio::awaitable<std::expected<GmailSendResponse, GmailSendError>> gmail_send_raw(
      db::pool::PoolHandle pool, std::string account_id, smtp_client::SharedBytes raw,
      std::optional<std::string> thread_id) = 0;
  virtual asio::awaitable<std::expected<std::unique_ptr<SmtpSendSession>, SmtpSendError>> smtp_open_session(
      SmtpServer server, SmtpAuth auth) = 0;
};

// The system's transport: the SMTP session for SMTP, the Gmail API (one renewal after a refused token) for Gmail.
class RealSendTransport final : public SendTransport {
 public:
  asio::awaitable<SmtpResult> smtp_send(SmtpServer server, SmtpAuth auth, SmtpMessage message) override;
  asio::awaitable<std::expected<GmailSendResponse, GmailSendError>> gmail_send_raw(
      db::pool::PoolHandle pool, std::string account_id, smtp_client::SharedBytes raw,
      std::optional<std::string> thread_id) override;
  asio::awaitable<std::expected<std::unique_ptr<SmtpSendSession>, SmtpSendError>> smtp_open_session(
      SmtpServer server, SmtpAuth auth) override;
};

// The application handle the Gmail sends renew their tokens with (set once at start).
void set_gmail_send_app(platform::AppHandle app);

// The built message as SMTP takes it: its buffer moves, it is not copied.
SmtpMessage smtp_message(compose::BuiltMessage built);

}  // namespace brimlet::mail::send_transport
