#include "mail/send_transport/send_transport.h"

#include "logging/log.h"
#include "mail/smtp_client/session.h"

namespace brimlet::mail::send_transport {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::send_transport";

class RealSmtpSendSession final : public SmtpSendSession {
 public:
  explicit RealSmtpSendSession(smtp_client::SmtpSession session) : session_(std::move(session)) {}
  asio::awaitable<SmtpResult> send(const SmtpMessage& message) override {
    auto sent = co_await session_.send(message);
    co_return sent;
  }

 private:
  smtp_client::SmtpSession session_;
};

}  // namespace

asio::awaitable<SmtpResult> RealSendTransport::smtp_send(SmtpServer server, SmtpAuth auth, SmtpMessage message) {
  auto sent = co_await smtp_client::send_email_classified(std::move(server.host), server.port,
                                                          std::move(server.security), std::move(server.user),
                                                          std::move(auth), std::move(message));
  co_return sent;
}

asio::awaitable<std::expected<GmailSendResponse, GmailSendError>> RealSendTransport::gmail_send_raw(
    std::shared_ptr<db::Pool>, std::string account_id, smtp_client::SharedBytes, std::optional<std::string>) {
  logging::warn(kTarget, "[Gmail] send of account {} refused: no Gmail client in this build", account_id);
  co_return std::unexpected(
      GmailSendError{GmailSendError::Kind::service_disabled, "Gmail API sending is not available in this build"});
}

asio::awaitable<std::expected<std::unique_ptr<SmtpSendSession>, SmtpSendError>> RealSendTransport::smtp_open_session(
    SmtpServer server, SmtpAuth auth) {
  auto opened = co_await smtp_client::SmtpSession::open(std::move(server.host), server.port,
                                                        std::move(server.security), std::move(server.user),
                                                        std::move(auth));
  if (!opened) co_return std::unexpected(std::move(opened.error().error));
  co_return std::make_unique<RealSmtpSendSession>(std::move(*opened));
}

SmtpMessage smtp_message(compose::BuiltMessage built) {
  return SmtpMessage{std::move(built.envelope.from), std::move(built.envelope.to),
                     smtp_client::SharedBytes(std::move(built.bytes))};
}

}  // namespace brimlet::mail::send_transport
