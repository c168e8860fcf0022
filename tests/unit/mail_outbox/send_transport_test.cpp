// The send transport as the send routines see it: SMTP failures come back with their class and text, a Gmail
// failure keeps whether the message may have left, the built message moves into SMTP uncopied, and the stored
// credential converts to the session's authentication of its own kind.
#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>

#include "mail/outbox/gmail_record.h"
#include "mail/outbox/send_error.h"
#include "mail/outbox/smtp_credential.h"
#include "mail/send_transport/gmail_send_error.h"
#include "mail/send_transport/send_transport.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace brimlet::mail::send_transport {
namespace {

std::uint16_t closed_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();  // closed again when the acceptor goes
}

TEST(SendTransport, SmtpToAClosedPortIsUnreachable) {
  rt::Runtime runtime{1};
  RealSendTransport transport;
  SmtpServer server{"127.0.0.1", closed_port(), "none", "alice@x.test"};
  auto sent = rt::block_on(runtime.executor(),
                           transport.smtp_send(server, SmtpAuth{SmtpAuth::Kind::Password, "pw"},
                                               SmtpMessage{"alice@x.test", {"bob@x.test"}, "Subject: x\r\n\r\nx\r\n"}));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().failure, smtp_client::SmtpFailure::Unreachable);
  EXPECT_TRUE(sent.error().message.starts_with("error.network.smtp_connect_failed: ")) << sent.error().message;
  EXPECT_EQ(outbox::from_send_error(outbox::smtp_send_error_key(sent.error().failure, sent.error().message)),
            outbox::SendFailureClass::Unreachable);

  auto session = rt::block_on(runtime.executor(), transport.smtp_open_session(server, SmtpAuth{}));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().failure, smtp_client::SmtpFailure::Unreachable);
}

// Only a failure before the request left may be sent again as if nothing happened; a transfer that broke off
// after it, or a 2xx answer without the message's id, leaves the send of unknown outcome.
TEST(SendTransport, GmailFailuresKeepWhetherTheMessageMayHaveLeft) {
  using G = gmail::GmailError;
  using S = GmailSendError::Kind;
  struct Case {
    G error;
    S kind;
    std::string key_prefix;
  } cases[] = {
      {G::from_http_error(true, "refused"), S::connect, "error.network.gmail_connect_failed: connect: refused"},
      {G::transport(gmail::TransportStage::token_refresh, "[NETWORK] x"), S::token_refresh,
       "error.network.gmail_connect_failed: token_refresh: "},
      {G::from_http_error(false, "reset"), S::transport, "error.mail.send_interrupted: gmail transport: reset"},
      {G::of(G::Kind::parse, "missing field `id` at /"), S::parse, "error.mail.send_interrupted: gmail parse "},
      {G::of(G::Kind::auth, "401 unauthorized"), S::auth, "error.gmail.send_failed: auth: "},
      {G::http(400, "bad"), S::http, "error.gmail.send_failed: http: 400: bad"},
      {G::of(G::Kind::service_disabled, "off"), S::service_disabled, "error.gmail.send_failed: service_disabled: "},
  };
  for (const auto& c : cases) {
    const GmailSendError made = gmail_send_error(c.error);
    EXPECT_EQ(made.kind, c.kind) << c.error.display();
    EXPECT_TRUE(outbox::gmail_send_error_key(made).starts_with(c.key_prefix))
        << outbox::gmail_send_error_key(made) << " / " << c.key_prefix;
  }
}

TEST(SendTransport, BuiltMessageMovesIntoSmtpAndCredentialsKeepTheirKind) {
  compose::BuiltMessage built{std::string(1 << 20, 'x'), {"a@x.test", {"b@x.test", "c@x.test"}}};
  const char* buffer = built.bytes.data();
  auto message = smtp_message(std::move(built));
  EXPECT_EQ(message.bytes.view().data(), buffer);  // the same buffer, not a copy
  EXPECT_EQ(message.to, (std::vector<std::string>{"b@x.test", "c@x.test"}));
  auto copy = message;
  EXPECT_EQ(copy.bytes.shared(), message.bytes.shared());

  outbox::SmtpCredential oauth{outbox::SmtpCredential::Kind::OAuth2, "token"};
  EXPECT_EQ(oauth.to_auth().kind, SmtpAuth::Kind::OAuth2);
  EXPECT_EQ(oauth.to_auth().secret, "token");
  EXPECT_EQ(oauth.secret, "token");
  EXPECT_EQ((outbox::SmtpCredential{outbox::SmtpCredential::Kind::Password, "pw"}.to_auth().kind),
            SmtpAuth::Kind::Password);
}

}  // namespace
}  // namespace brimlet::mail::send_transport
