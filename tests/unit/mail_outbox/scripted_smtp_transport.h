#pragma once
// A send transport that speaks real SMTP, through the client and session the program uses, to a scripted server
// (one script per connection, in order): the way a server misbehaves reaches the Outbox as it would from the
// network. Every connection is implicit TLS, whatever the account's settings say, as the script plays the
// handshake.
#include <asio/this_coro.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mail/connection/connect.h"
#include "mail/send_transport/send_transport.h"
#include "mail/smtp_client/session.h"
#include "unit/mail_smtp/scripted_stream.h"

namespace brimlet::test {

class ScriptedSmtpTransport final : public mail::send_transport::SendTransport {
 public:
  using Script = std::vector<std::string>;
  using State = mail::smtp_client::testing::ScriptedStream::State;

  // The scripts of the connections still to come.
  void add_connection(Script script) {
    std::lock_guard lock(mutex_);
    scripts_.push_back(std::move(script));
  }
  std::size_t connects() const {
    std::lock_guard lock(mutex_);
    return servers_.size();
  }
  // The server side of the n-th connection.
  std::shared_ptr<State> server(std::size_t n) const {
    std::lock_guard lock(mutex_);
    return servers_.at(n);
  }

  asio::awaitable<mail::send_transport::SmtpResult> smtp_send(mail::send_transport::SmtpServer server,
                                                              mail::send_transport::SmtpAuth auth,
                                                              mail::send_transport::SmtpMessage message) override {
    auto opened = co_await open(std::move(server), std::move(auth));
    if (!opened) co_return std::unexpected(std::move(opened.error().error));
    auto sent = co_await opened->send(message);
    co_return sent;
  }

  asio::awaitable<std::expected<mail::send_transport::GmailSendResponse, mail::send_transport::GmailSendError>>
  gmail_send_raw(db::pool::PoolHandle, std::string, mail::smtp_client::SharedBytes,
                 std::optional<std::string>) override {
    co_return std::unexpected(mail::send_transport::GmailSendError{});
  }

  asio::awaitable<std::expected<std::unique_ptr<mail::send_transport::SmtpSendSession>,
                                mail::send_transport::SmtpSendError>>
  smtp_open_session(mail::send_transport::SmtpServer, mail::send_transport::SmtpAuth) override {
    co_return std::unexpected(mail::send_transport::SmtpSendError{"error.mail.send_failed: not scripted",
                                                                  mail::smtp_client::SmtpFailure::Protocol});
  }

 private:
  asio::awaitable<mail::smtp_client::SmtpSession::Opened> open(mail::send_transport::SmtpServer server,
                                                               mail::send_transport::SmtpAuth auth) {
    using namespace std::chrono_literals;
    mail::smtp_client::OpenEnvironment env;
    env.connect = [this](std::string, std::uint16_t, rt::Clock::time_point,
                         std::shared_ptr<mail::connection::StageCell>, rt::Clock&)
        -> asio::awaitable<std::expected<std::unique_ptr<mail::smtp_client::SmtpStream>, std::string>> {
      auto executor = co_await asio::this_coro::executor;
      std::lock_guard lock(mutex_);
      if (scripts_.empty()) co_return std::unexpected(std::string("no server scripted for this connection"));
      auto stream = std::make_unique<mail::smtp_client::testing::ScriptedStream>(executor, scripts_.front());
      scripts_.pop_front();
      servers_.push_back(stream->state());
      co_return std::unique_ptr<mail::smtp_client::SmtpStream>(std::move(stream));
    };
    auto opened = co_await mail::smtp_client::SmtpSession::open_with_timeouts(
        std::move(server.host), server.port, "tls", std::move(server.user), std::move(auth), 30s, 300s,
        std::move(env));
    co_return opened;
  }

  mutable std::mutex mutex_;
  std::deque<Script> scripts_;
  std::vector<std::shared_ptr<State>> servers_;
};

}  // namespace brimlet::test
