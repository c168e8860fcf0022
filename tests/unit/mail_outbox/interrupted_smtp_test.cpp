// SMTP sends that break off, over a scripted server: a connection lost after the server read the whole message
// leaves the row of unknown outcome, so its retry warns instead of connecting again; one lost before the message
// was complete is an ordinary interruption that the retry sends.
#include <gtest/gtest.h>

#include "mail/outbox/retry.h"
#include "mail/outbox/send.h"
#include "mail/outbox/unknown_outcome.h"
#include "outbox_fixture.h"
#include "scripted_smtp_transport.h"

namespace brimlet::test {
namespace {

using Script = ScriptedSmtpTransport::Script;

Script joined(std::initializer_list<Script> parts) {
  Script out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The account's opening (user "a", password "pw") and the envelope of a message from it to bob.
const Script kAccountOpening = {"TLS", "S: 220 mx", "C: EHLO [127.0.0.1]", "S: 250-mx", "S: 250 AUTH PLAIN",
                         "C: AUTH PLAIN AGEAcHc=", "S: 235 ok"};
const Script kEnvelopeToBob = {"C: MAIL FROM:<a@example.org>", "S: 250 OK", "C: RCPT TO:<bob@x.test>", "S: 250 OK",
                          "C: DATA", "S: 354 go ahead"};
// Reads the whole message and goes away without a word.
const Script kTakesMessageAndCloses = joined({kAccountOpening, kEnvelopeToBob, {"BODY"}});
const Script kClosesDuringRcpt =
    joined({kAccountOpening, {"C: MAIL FROM:<a@example.org>", "S: 250 OK", "C: RCPT TO:<bob@x.test>"}});
const Script kAcceptsMessage = joined({kAccountOpening, kEnvelopeToBob, {"BODY", "S: 250 2.0.0 queued"}});

class InterruptedSmtpSendTest : public OutboxTest {
 protected:
  ScriptedSmtpTransport smtp;

  std::optional<std::string> send(const std::string& id) {
    auto out = run(mail::outbox::process_send_guarded_outcome_with(std::nullopt, pool, "acc", id,
                                                                   request_to({"bob@x.test"}), std::nullopt, smtp));
    return out.error;
  }
  std::optional<std::string> retry(const std::string& id) {
    return run(mail::outbox::retry_send_message_with(std::nullopt, pool, "acc", id, std::nullopt, smtp));
  }
  void expect_server_done(std::size_t n) {
    auto server = smtp.server(n);
    std::lock_guard lock(server->mutex);
    EXPECT_EQ(server->mismatch, "");
    EXPECT_TRUE(server->script.empty()) << "left: " << (server->script.empty() ? "" : server->script.front());
  }
};

TEST_F(InterruptedSmtpSendTest, ServerGoneAfterReadingTheWholeMessageIsNotSentAgainBlindly) {
  add_outbox_row("m1", R"([{"email":"bob@x.test"}])");
  smtp.add_connection(kTakesMessageAndCloses);
  auto failed = send("m1");
  ASSERT_TRUE(failed.has_value());
  expect_server_done(0);
  EXPECT_EQ(status("m1"), "send_failed");
  const std::string stored = send_error("m1");
  EXPECT_TRUE(mail::outbox::is_outcome_unknown(stored)) << stored;
  EXPECT_NE(stored.find("unexpected end of file"), std::string::npos) << "the cause is kept: " << stored;

  auto warned = retry("m1");
  ASSERT_TRUE(warned.has_value());
  EXPECT_TRUE(warned->starts_with(std::string(mail::outbox::kOutcomeUnknownKey))) << *warned;
  EXPECT_EQ(smtp.connects(), 1u) << "the retry connected although the server may hold the message";
  EXPECT_EQ(status("m1"), "send_failed");

  // Told once, the user's next retry sends.
  smtp.add_connection(kAcceptsMessage);
  auto sent = retry("m1");
  EXPECT_FALSE(sent.has_value()) << *sent;
  EXPECT_EQ(smtp.connects(), 2u);
  expect_server_done(1);
  EXPECT_EQ(status("m1"), "sent");
}

TEST_F(InterruptedSmtpSendTest, ServerGoneBeforeTheMessageWasCompleteRetriesNormally) {
  add_outbox_row("m1", R"([{"email":"bob@x.test"}])");
  smtp.add_connection(kClosesDuringRcpt);
  auto failed = send("m1");
  ASSERT_TRUE(failed.has_value());
  expect_server_done(0);
  EXPECT_EQ(status("m1"), "send_failed");
  const std::string stored = send_error("m1");
  EXPECT_TRUE(stored.starts_with("error.mail.send_interrupted: smtp ")) << stored;
  EXPECT_FALSE(mail::outbox::is_outcome_unknown(stored)) << stored;

  smtp.add_connection(kAcceptsMessage);
  auto sent = retry("m1");
  EXPECT_FALSE(sent.has_value()) << *sent;
  EXPECT_EQ(smtp.connects(), 2u);
  expect_server_done(1);
  EXPECT_EQ(status("m1"), "sent");
}

}  // namespace
}  // namespace brimlet::test
