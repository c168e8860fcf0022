#pragma once
// The sandbox of a user who signs in with a password through the fake backend (`login`), the mail servers being
// the peers': the backend's addresses, the sign-in's SMTP check on the peers' server, the first choice of every
// dialog, and the credential key of `machine`, which the test shares to read what the program stored.
#include <string>

#include "account/credential.h"
#include "support/app_sandbox.h"
#include "support/fake_zeph.h"
#include "support/peers.h"

namespace brimlet::testing {

inline SandboxOptions password_sign_in_sandbox(const FakeZeph& fake, const MailPeers& peers, std::string prefix,
                                               const std::string& machine) {
  account::credential::testing::reset_key_for_tests(machine);
  SandboxOptions o{.prefix = std::move(prefix), .machine = machine, .drop_env = {"BRIMLET_CREDENTIAL_KEY_LABEL"}};
  o.env = fake.environment();
  o.env["BRIMLET_LOGIN_SMTP_PORT"] = std::to_string(peers.smtps_port);
  o.env["BRIMLET_DIALOG_POLICY"] = "first";
  return o;
}

}  // namespace brimlet::testing
