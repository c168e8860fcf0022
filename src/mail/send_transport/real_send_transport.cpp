#include "mail/send_transport/send_transport.h"

#include <mutex>

#include "gmail/auth_retry.h"
#include "gmail/send.h"
#include "logging/log.h"
#include "mail/send_transport/gmail_send_error.h"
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

std::mutex& send_app_mutex() {
  static std::mutex m;
  return m;
}
std::optional<platform::AppHandle>& send_app_slot() {
  static std::optional<platform::AppHandle> slot;
  return slot;
}

}  // namespace

void set_gmail_send_app(platform::AppHandle app) {
  std::lock_guard lock(send_app_mutex());
  send_app_slot() = std::move(app);
}

asio::awaitable<SmtpResult> RealSendTransport::smtp_send(SmtpServer server, SmtpAuth auth, SmtpMessage message) {
  auto sent = co_await smtp_client::send_email_classified(std::move(server.host), server.port,
                                                          std::move(server.security), std::move(server.user),
                                                          std::move(auth), std::move(message));
  co_return sent;
}

asio::awaitable<std::expected<GmailSendResponse, GmailSendError>> RealSendTransport::gmail_send_raw(
    db::pool::PoolHandle pool, std::string account_id, smtp_client::SharedBytes raw,
    std::optional<std::string> thread_id) {
  std::optional<platform::AppHandle> app;
  {
    std::lock_guard lock(send_app_mutex());
    app = send_app_slot();
  }
  const auto tokens = gmail::auth_retry::stored_tokens(std::move(pool), std::move(app));
  auto sent = co_await gmail::send::send_raw_with_retry(tokens, account_id, raw.shared(), std::move(thread_id));
  if (!sent) {
    GmailSendError error = gmail_send_error(sent.error());
    logging::warn(kTarget, "[Gmail] send of account {} failed: {}", account_id, error.display());
    co_return std::unexpected(std::move(error));
  }
  co_return GmailSendResponse{std::move(sent->id), std::move(sent->thread_id), std::move(sent->label_ids)};
}

asio::awaitable<std::expected<std::unique_ptr<SmtpSendSession>, SmtpSendError>> RealSendTransport::smtp_open_session(
    SmtpServer server, SmtpAuth auth) {
  auto opened = co_await smtp_client::SmtpSession::open(std::move(server.host), server.port,
                                                        std::move(server.security), std::move(server.user),
                                                        std::move(auth));
  if (!opened) co_return std::unexpected(std::move(opened.error().error));
  co_return std::make_unique<RealSmtpSendSession>(std::move(*opened));
}

std::string GmailSendError::payload() const {
  switch (kind) {
    case Kind::connect: return "connect: " + message;
    case Kind::token_refresh: return "token_refresh: " + message;
    case Kind::transport: return "transport: " + message;
    default: return message;
  }
}

std::string GmailSendError::display() const {
  std::string_view name;
  switch (kind) {
    case Kind::service_disabled: name = "service_disabled"; break;
    case Kind::auth: name = "auth"; break;
    case Kind::rate_limited: name = "rate_limited"; break;
    case Kind::http: name = "http"; break;
    case Kind::not_found: name = "not_found"; break;
    case Kind::connect:
    case Kind::token_refresh:
    case Kind::transport: name = "transport"; break;
    case Kind::local: name = "local"; break;
    case Kind::parse: name = "parse"; break;
  }
  return std::string(name) + ": " + payload();
}

SmtpMessage smtp_message(compose::BuiltMessage built) {
  return SmtpMessage{std::move(built.envelope.from), std::move(built.envelope.to),
                     smtp_client::SharedBytes(std::move(built.bytes))};
}

}  // namespace brimlet::mail::send_transport
