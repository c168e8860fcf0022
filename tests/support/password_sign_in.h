#pragma once
// The sandbox of a user who signs in with a password through the fake backend (`login`), the mail servers being
// the peers': the backend's addresses, the sign-in's SMTP check on the peers' server, the first choice of every
// dialog, and the credential key of `machine`, which the test shares to read what the program stored.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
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

// The main account of a user who signs in with a password as `email` (a Dovecot user of the peers), whose
// provisioning allows more accounts: what add_account needs first. Its id once the sign-in has ended.
inline std::string sign_in_main_account(const Sandbox& sandbox, FakeZeph& fake, const MailPeers& peers,
                                        const Process& events, const std::string& email) {
  const nlohmann::json entry{{"appconfig_id", 1},
                             {"AppServiceHosts", "127.0.0.1"},
                             {"AppServicePort", peers.imaps_port},
                             {"AllowMultipleAccounts", true}};
  return sign_in_with_password(sandbox, fake, events, email, "mailpw", entry);
}

// An account of the Dovecot user `user` (IMAP on `imap_port`, see add_dovecot_account), added as the accounts
// screen adds one and confirmed as its onboarding's last step does (a start removes an added account still waiting
// for it). Its id once its first discovery has ended (empty, with a failed expectation, when refused). `events`: a
// subscribed `brimlet events` client of the running instance.
inline std::string add_confirmed_account(const Sandbox& sandbox, const MailPeers& peers, const Process& events,
                                         const std::string& user, const std::string& password, int imap_port) {
  const auto id = add_dovecot_account(sandbox, peers, user, password, imap_port);
  if (id.empty()) return id;
  EXPECT_TRUE(eventually([&] { return discovery_ended(events, id); }, sandbox.patience())) << events.out();
  auto confirmed =
      call(sandbox, "set_setting", {{"scope", "account:" + id}, {"key", "onboardingPending"}, {"value", false}});
  EXPECT_EQ(confirmed.code, 0) << confirmed.value.dump();
  return id;
}

// Runs `work` on an instance of its own with a subscribed `brimlet events` client, and stops the instance: what a
// user did before the run a test starts. What `work` answers.
inline std::string on_first_instance(const Sandbox& sandbox,
                                     const std::function<std::string(const Process& events)>& work) {
  auto instance = start(sandbox, "first-run");
  Process events(sandbox, {"events"}, "first-run-events");
  EXPECT_TRUE(wait_for_subscription(sandbox, events)) << events.err();
  auto out = work(events);
  instance->stop();
  return out;
}

// On an instance of its own (on_first_instance): the user signs in as `main_email` (sign_in_main_account) and adds
// the account of `user` beside it (add_confirmed_account). The added account's id (empty, with a failed
// expectation, when a step failed).
inline std::string sign_in_and_add_account(const Sandbox& sandbox, FakeZeph& fake, const MailPeers& peers,
                                           const std::string& main_email, const std::string& user,
                                           const std::string& password, int imap_port) {
  return on_first_instance(sandbox, [&](const Process& events) {
    const auto main = sign_in_main_account(sandbox, fake, peers, events, main_email);
    return main.empty() ? main : add_confirmed_account(sandbox, peers, events, user, password, imap_port);
  });
}

}  // namespace brimlet::testing
