#pragma once
// The sandbox of a user who signs in with a password through the fake backend (`login`), the mail servers being
// the peers': the backend's addresses, the sign-in's SMTP check on the peers' server, the first choice of every
// dialog, and the credential key of `machine`, which the test shares to read what the program stored.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

// Whether a `brimlet events` client saw the first discovery of `account` end: its last stage, the address books,
// told.
inline bool discovery_ended(const Process& events, const std::string& account) {
  for (const auto& e : event_lines(events)) {
    const auto payload = e.value("payload", nlohmann::json());
    if (e.value("event", "") == "db:contacts_changed" && payload.is_object() &&
        payload.value("account_id", "") == account)
      return true;
  }
  return false;
}

// Whether the sign-in of `account` has ended for a `brimlet events` client that saw it: the backend registration
// answered (restored or failed) and the first discovery ended.
inline bool sign_in_ended(const Process& events, const std::string& account) {
  bool registered = false;
  for (const auto& e : event_lines(events)) {
    const auto name = e.value("event", "");
    registered |= (name == "auth:rework_restored" || name == "auth:rework_register_failed") &&
                  e.value("payload", nlohmann::json()) == account;
  }
  return registered && discovery_ended(events, account);
}

// Signs `email` in with `password` through the fake backend, as the sign-in screen does, the backend provisioning
// the address with `entry` (its mail server, DAV servers where named). The account's id once the sign-in has
// ended, so that nothing it started runs into the test (empty, with a failed expectation, when refused).
// `events`: a `brimlet events` client that wait_for_subscription has seen subscribed.
inline std::string sign_in_with_password(const Sandbox& sandbox, FakeZeph& fake, const Process& events,
                                         const std::string& email, const std::string& password,
                                         const nlohmann::json& entry) {
  fake.set_appconfig(email, nlohmann::json::array({entry}));
  auto signed_in = call(sandbox, "login", {{"request", {{"email", email}, {"password", password}}}});
  EXPECT_EQ(signed_in.code, 0) << signed_in.value.dump();
  const auto account = signed_in.value.value("account_id", std::string());
  if (account.empty()) return account;
  EXPECT_TRUE(eventually([&] { return sign_in_ended(events, account); }, sandbox.patience()))
      << "the sign-in of " << email << " did not end: " << events.out();
  return account;
}

}  // namespace brimlet::testing
