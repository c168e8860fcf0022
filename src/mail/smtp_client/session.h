#pragma once
// An authenticated SMTP connection to an account's outgoing server, and message submission over it. The opening
// (connect, TLS or STARTTLS, EHLO, AUTH) runs under one 30 s limit, each message under one 300 s limit; every
// failure is a keyed text with its class. Sessions are used by one task at a time and never pooled.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mail/smtp_client/client.h"
#include "mail/smtp_client/failure.h"
#include "mail/smtp_client/protocol.h"
#include "mail/smtp_client/stream.h"
#include "rt/clock.h"

namespace brimlet::mail::connection {
class StageCell;
}

namespace brimlet::mail::smtp_client {

inline constexpr std::chrono::seconds kOpenLimit{30};
inline constexpr std::chrono::seconds kMessageLimit{300};

// What an opening needs from outside: the clock its limits run on and the TCP connector (stages "dns" and "tcp",
// against the opening's deadline). The defaults are the system clock and the shared mail connector.
struct OpenEnvironment {
  using Connect = std::function<asio::awaitable<std::expected<std::unique_ptr<SmtpStream>, std::string>>(
      std::string host, std::uint16_t port, rt::Clock::time_point deadline,
      std::shared_ptr<connection::StageCell> stage, rt::Clock& clock)>;
  rt::Clock* clock = nullptr;  // null: the system clock
  Connect connect;             // empty: the shared mail connector
};

class SmtpSession {
 public:
  using Opened = std::expected<SmtpSession, SmtpOpenError>;

  static asio::awaitable<Opened> open(std::string host, std::uint16_t port, std::string security, std::string user,
                                      SmtpAuth auth);
  // The account form's test: the same opening, password only.
  static asio::awaitable<Opened> open_for_connection_test(std::string host, std::uint16_t port, std::string security,
                                                          std::string user, std::string password);
  static asio::awaitable<Opened> open_with_timeouts(std::string host, std::uint16_t port, std::string security,
                                                    std::string user, SmtpAuth auth, rt::Clock::duration open_limit,
                                                    rt::Clock::duration message_limit, OpenEnvironment env = {});

  SmtpSession(SmtpSession&&) noexcept;
  SmtpSession& operator=(SmtpSession&&) noexcept;
  // Closes the connection without QUIT.
  ~SmtpSession();

  // Submits one message. After a failure the session has no connection and every later send fails with
  // "error.mail.send_failed: SMTP session unavailable".
  asio::awaitable<std::expected<void, SmtpSendError>> send(const SmtpMessage& message);

  const std::string& host() const noexcept { return host_; }
  std::uint16_t port() const noexcept { return port_; }
  const std::optional<std::string>& peer() const noexcept { return peer_; }

 private:
  SmtpSession(std::unique_ptr<SmtpClient> client, std::string host, std::uint16_t port, std::optional<std::string> peer,
              rt::Clock::duration message_limit, rt::Clock& clock);

  std::unique_ptr<SmtpClient> client_;
  std::string host_;
  std::uint16_t port_ = 0;
  std::optional<std::string> peer_;
  rt::Clock::duration message_limit_;
  rt::Clock* clock_;
};

// Opens a session, sends the one message and drops the session (no QUIT). The reply code of an opening failure
// is not passed on.
asio::awaitable<std::expected<void, SmtpSendError>> send_email_classified(std::string host, std::uint16_t port,
                                                                          std::string security, std::string user,
                                                                          SmtpAuth auth, SmtpMessage message);

}  // namespace brimlet::mail::smtp_client
