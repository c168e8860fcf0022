// The four failure-text classifiers over the phrases callers meet, with ASCII-only case folding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/imap_provider/classify.h"

namespace brimlet::sync::imap_provider {
namespace {

struct Case {
  std::string text;
  bool auth;
  bool transient;
  bool transport;
  bool limit;
};

TEST(ImapFailureClassifiers, AnswerByThePhraseLists) {
  const std::vector<Case> cases = {
      {"", false, false, false, false},
      {"error.network.imap_connect_failed: NO [AUTHENTICATIONFAILED] Authentication failed.", true, false, false,
       false},
      {"no [authenticationfailed] bad", true, false, false, false},
      {"LOGIN FAILED", true, false, false, false},
      {"oauth token: [AUTH] invalid_grant", true, false, false, false},
      {"Invalid Credentials (Failure)", true, false, false, false},
      {"IMAP 인증 실패", true, false, false, false},
      // A temporary refusal is never an authentication failure, whatever else it says.
      {"NO [UNAVAILABLE] Temporarily unavailable: authentication failed", false, true, false, false},
      {"NO [INUSE] mailbox in use", false, true, false, false},
      {"NO [LIMIT] try again later", false, true, false, false},
      {"NO Please Try Again", false, true, false, false},
      {"error.network.imap_connect_failed: CONNECTION REFUSED", false, false, true, false},
      {"error.network.imap_connect_failed: timeout imap.example:993 stage=tls elapsed_ms=30000", false, false, true,
       false},
      // "timeout " needs its blank.
      {"timeout:", false, false, false, false},
      {"read timeout", false, false, false, false},
      {"error.network.tls_failed: certificate verify failed", false, false, true, false},
      {"Connection reset by peer (os error 104)", false, false, true, false},
      {"stream io: unexpected end of file", false, false, true, false},
      // The IMAP session's own words when the server hangs up mid-command.
      {"connection closed by server", false, false, true, false},
      {"ratio: 2", false, false, false, false},
      {"failed to lookup address information", false, false, true, false},
      {"NO [ALERT] Too many connections from your IP", false, false, false, true},
      {"Maximum number of connections from user+IP exceeded", false, false, false, true},
      {"BYE simultaneous connections limit reached", false, false, false, true},
      // Only ASCII capitals fold: a capital I with a dot is not "i".
      {"LOG\xC4\xB0N FAILED", false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_auth_failure_message(c.text), c.auth) << c.text;
    EXPECT_EQ(is_transient_server_rejection(c.text), c.transient) << c.text;
    EXPECT_EQ(is_transport_failure_message(c.text), c.transport) << c.text;
    EXPECT_EQ(is_connection_limit_message(c.text), c.limit) << c.text;
  }
}

}  // namespace
}  // namespace brimlet::sync::imap_provider
