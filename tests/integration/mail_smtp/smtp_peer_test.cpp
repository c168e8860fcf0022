// The SMTP session against the aiosmtpd peer: delivery with AUTH over STARTTLS and over implicit TLS (the stored
// bytes, dot-stuffed lines included), a refused password, and the refused and deferred recipient classes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "mail/smtp_client/session.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "support/app_sandbox.h"
#include "support/peers_test.h"

namespace brimlet::mail::smtp_client {
namespace {

namespace fs = std::filesystem;

using brimlet::testing::read_file;

// Drives an SMTP client session against a live peer and judges each delivery by the files the peer
// stored as well as by the client's answer. A test opens a signed-in session with open(), passes
// messages through send(), and finds its mail again by a marker in the subject. Both helpers block
// the test thread on the fixture's runtime until the asynchronous call has ended, so a test reads
// as plain sequential steps.
class SmtpPeerTest : public testing::MailPeersTest<> {
 protected:
  // The process id keeps runs apart and the counter keeps calls within a run apart: process 4711
  // gets probe-4711-1, then probe-4711-2. A lookup by marker therefore does not pick up another
  // test's mail.
  static std::string marker() {
    static int counter = 0;
    return "probe-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  }
  std::vector<fs::path> stored_with(const std::string& mark) const { return smtp_stored_with(mark); }

  // Signs in as alice; the default password is the accepted one, so a test passes a password only
  // to have it refused. The port is narrowed to 16 bits without a check.
  SmtpSession::Opened open(int port, std::string security, std::string password = "alicepw") {
    SmtpAuth auth{SmtpAuth::Kind::Password, std::move(password)};
    return rt::block_on(runtime.executor(), SmtpSession::open(peers.smtp_host, static_cast<std::uint16_t>(port),
                                                              std::move(security), "alice", std::move(auth)));
  }
  std::expected<void, SmtpSendError> send(SmtpSession& session, const SmtpMessage& message) {
    return rt::block_on(runtime.executor(), session.send(message));
  }

  // Sessions are locals of the test body, so they are destroyed before this fixture member.
  rt::Runtime runtime{2};
};

TEST_F(SmtpPeerTest, DeliversOverStartTlsAndImplicitTls) {
  struct Case {
    std::string security;
    int port;
  };
  const Case cases[] = {{"starttls", peers.smtp_port}, {"tls", peers.smtps_port}};
  for (const auto& c : cases) {
    auto session = open(c.port, c.security);
    ASSERT_TRUE(session.has_value()) << c.security << ": " << session.error().error.message;
    const std::string subject = "over " + c.security + " " + marker();
    // The line holding a single dot is the hard case: sent unescaped, it would end the SMTP data
    // phase, and the final line would be missing from the stored file. The bare line feeds also
    // make the client produce the CRLF ends expected below.
    const std::string body = "From: alice@example.org\nTo: bob@example.org\nSubject: " + subject +
                             "\n\n.a line that starts with a dot\n..two dots\n.\nend\n";
    auto sent = send(*session, SmtpMessage{"alice@example.org", {"bob@example.org"}, body});
    ASSERT_TRUE(sent.has_value()) << sent.error().message;
    auto stored = stored_with(subject);
    // Stops the test here because front() on an empty vector is undefined.
    ASSERT_EQ(stored.size(), 1u);
    // The server un-stuffs the dots: it stores exactly what was sent, with CRLF line ends.
    EXPECT_EQ(read_file(stored.front()),
              "From: alice@example.org\r\nTo: bob@example.org\r\nSubject: " + subject +
                  "\r\n\r\n.a line that starts with a dot\r\n..two dots\r\n.\r\nend\r\n");
    auto meta = nlohmann::json::parse(read_file(fs::path(stored.front()).replace_extension(".json")));
    EXPECT_EQ(meta["tls"], true);
    EXPECT_EQ(meta["auth_user"], "alice");
    EXPECT_EQ(meta["rcpt_tos"], nlohmann::json::array({"bob@example.org"}));
    EXPECT_EQ(meta["helo"], "[127.0.0.1]");
  }
}

TEST_F(SmtpPeerTest, WrongPasswordIsAnAuthFailureWithItsReplyCode) {
  auto opened = open(peers.smtp_port, "starttls", "not-the-password");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().error.failure, SmtpFailure::Auth);
  EXPECT_EQ(opened.error().reply_code, 535);
  EXPECT_TRUE(opened.error().error.message.starts_with("error.network.smtp_connect_failed: permanent error (535)"))
      << opened.error().error.message;
  EXPECT_EQ(opened.error().error.message.find("not-the-password"), std::string::npos);
}

TEST_F(SmtpPeerTest, RefusedAndDeferredRecipientsFailTheWholeSend) {
  struct Case {
    std::string recipient;
    std::string message;
  };
  // One permanent (5xx) and one transient (4xx) refusal. Both give the same Protocol failure, so
  // only the message text tells them apart.
  const Case cases[] = {
      {"reject-me@example.org", "error.mail.send_failed: permanent error (550): 5.1.1 Mailbox unavailable"},
      {"tempfail-me@example.org", "error.mail.send_failed: transient error (451): 4.3.0 Try again later"},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh session, since a failed send leaves its session unusable.
    auto session = open(peers.smtps_port, "tls");
    ASSERT_TRUE(session.has_value()) << session.error().error.message;
    const std::string subject = marker();
    auto sent = send(*session, SmtpMessage{"alice@example.org", {"bob@example.org", c.recipient},
                                           "Subject: " + subject + "\r\n\r\ny\r\n"});
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().message, c.message);
    EXPECT_EQ(sent.error().failure, SmtpFailure::Protocol);
    EXPECT_TRUE(stored_with(subject).empty());  // nobody got it
    // The recipient is a good one this time, so the refusal comes from the state of the session.
    auto again = send(*session, SmtpMessage{"alice@example.org", {"bob@example.org"}, "x"});
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message, "error.mail.send_failed: SMTP session unavailable");
  }
}

TEST_F(SmtpPeerTest, OneShotSendClosesItsOwnConnection) {
  SmtpAuth auth{SmtpAuth::Kind::Password, "alicepw"};
  const std::string subject = "once " + marker();
  SmtpMessage message{"alice@example.org", {"bob@example.org"}, "Subject: " + subject + "\r\n\r\nbody\r\n"};
  // One call covers connecting, signing in and sending; no session object is left for the caller
  // to manage.
  auto sent = rt::block_on(runtime.executor(),
                           send_email_classified(peers.smtp_host, static_cast<std::uint16_t>(peers.smtps_port), "tls",
                                                 "alice", auth, message));
  ASSERT_TRUE(sent.has_value()) << sent.error().message;
  EXPECT_EQ(stored_with(subject).size(), 1u);
}

}  // namespace
}  // namespace brimlet::mail::smtp_client
