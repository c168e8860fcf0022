// The keyed texts a failed send stores and the class read back from them, which decides the automatic re-send.
#include <gtest/gtest.h>

#include "mail/outbox/send_error.h"
#include "mail/outbox/unknown_outcome.h"

namespace brimlet::mail::outbox {
namespace {

using smtp_client::SmtpFailure;

// The failure class alone picks the stored key; the key already in the message is dropped, not
// trusted. A login refusal that arrives under the connect key is therefore stored as send_failed,
// which keeps it out of the automatic re-send.
TEST(SendErrorKey, OneKnownKeyIsTakenOffThenTheClassKeyWritten) {
  // The last two rows mark the limits of the stripping. A leading send_interrupted key is not one
  // of those taken off, so it stays behind the new prefix; and only one key is removed, so a
  // second one behind it survives and the connect key appears twice.
  struct Case {
    SmtpFailure failure;
    const char* message;
    const char* stored;
  } cases[] = {
      {SmtpFailure::Unreachable, "error.network.smtp_connect_failed: Connection refused",
       "error.network.smtp_connect_failed: Connection refused"},
      {SmtpFailure::Protocol, "error.mail.send_failed: permanent error (550): no such user",
       "error.mail.send_failed: permanent error (550): no such user"},
      {SmtpFailure::Auth, "error.network.smtp_connect_failed: permanent error (535)",
       "error.mail.send_failed: permanent error (535)"},
      {SmtpFailure::Transport, "error.mail.send_failed: unexpected end of file",
       "error.mail.send_interrupted: smtp unexpected end of file"},
      {SmtpFailure::Transport, "error.mail.send_interrupted: reset",
       "error.mail.send_interrupted: smtp error.mail.send_interrupted: reset"},
      {SmtpFailure::Unreachable, "error.mail.send_failed: error.network.smtp_connect_failed: x",
       "error.network.smtp_connect_failed: error.network.smtp_connect_failed: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(smtp_send_error_key(c.failure, c.message), c.stored) << c.message;
}

TEST(SendErrorKey, ASendTheServerMayHoldIsStoredAsOfUnknownOutcome) {
  // The third value is outcome_unknown, set when the server may already hold the message.
  const smtp_client::SmtpSendError unanswered{"error.mail.send_failed: network error: unexpected end of file",
                                              SmtpFailure::Transport, true};
  const auto stored = smtp_send_error_key(unanswered);
  EXPECT_EQ(stored, "error.mail.send_interrupted: outcome_unknown smtp network error: unexpected end of file");
  EXPECT_TRUE(is_outcome_unknown(stored));
  // The marker sits behind the ordinary interrupted key, so code that reads only the class still
  // sees Interrupted, while is_outcome_unknown tells the two apart.
  EXPECT_EQ(from_send_error(stored), SendFailureClass::Interrupted) << "never re-sent automatically";

  // A copy that differs in the flag alone, which shows that the marker comes from the flag and not
  // from the error text.
  smtp_client::SmtpSendError before_the_end = unanswered;
  before_the_end.outcome_unknown = false;
  EXPECT_EQ(smtp_send_error_key(before_the_end),
            "error.mail.send_interrupted: smtp network error: unexpected end of file");
  EXPECT_FALSE(is_outcome_unknown(smtp_send_error_key(before_the_end)));
}

// What matters is whether the token failed for want of a network or was refused. The first is
// stored under the connect key and so qualifies for the automatic re-send; the second is stored as
// send_failed and does not.
TEST(SendErrorKey, TokenFailuresAndTheRenewalAfterARefusedLogin) {
  auto network = error::IpcError::network("error.network.request_failed");
  EXPECT_EQ(oauth_token_send_error(network),
            "error.network.smtp_connect_failed: oauth_token [NETWORK] error.network.request_failed");
  auto auth = error::IpcError::auth_with_detail("error.auth.token_expired", "invalid_grant");
  EXPECT_EQ(oauth_token_send_error(auth), "error.mail.send_failed: oauth_token [AUTH] error.auth.token_expired invalid_grant");

  smtp_client::SmtpSendError refused{"error.mail.send_failed: permanent error (535): bad token", SmtpFailure::Auth};
  // With the renewal offline, the class changes from Auth to Unreachable and the original login
  // refusal is kept in parentheses.
  auto offline = oauth_refresh_after_auth_reject(network, refused);
  EXPECT_EQ(offline.failure, SmtpFailure::Unreachable);
  EXPECT_EQ(offline.message,
            "error.network.smtp_connect_failed: oauth_token [NETWORK] error.network.request_failed (smtp auth "
            "rejected: error.mail.send_failed: permanent error (535): bad token)");
  // The text now contains two keys, and the one at the front decides the class.
  EXPECT_EQ(from_send_error(offline.message), SendFailureClass::Unreachable);
  // When the renewal itself is refused, the login error comes back unchanged and the token error
  // is not added to it.
  auto kept = oauth_refresh_after_auth_reject(auth, refused);
  EXPECT_EQ(kept.message, refused.message);
  EXPECT_EQ(kept.failure, SmtpFailure::Auth);
}

// A key counts with or without a detail after it, but it must be complete:
// "error.network.smtp_connect" is no connect failure. Unlisted keys and a missing text fall to
// Rejected, the class that is not re-sent automatically.
TEST(SendErrorKey, ClassOfAStoredText) {
  std::pair<std::optional<std::string_view>, SendFailureClass> cases[] = {
      {"error.network.smtp_connect_failed", SendFailureClass::Unreachable},
      {"error.network.gmail_connect_failed: timeout", SendFailureClass::Unreachable},
      {"error.network.smtp_connect", SendFailureClass::Rejected},
      {"error.mail.send_interrupted: smtp reset", SendFailureClass::Interrupted},
      {"error.mail.send_failed: 550", SendFailureClass::Rejected},
      {"error.mail.policy_email_sync_denied", SendFailureClass::Rejected},
      {std::nullopt, SendFailureClass::Rejected},
  };
  for (auto [text, expected] : cases) EXPECT_EQ(from_send_error(text), expected) << text.value_or("(none)");
  EXPECT_EQ(failure_class_name(SendFailureClass::Interrupted), "Interrupted");
}

}  // namespace
}  // namespace brimlet::mail::outbox
