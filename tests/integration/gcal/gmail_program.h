#pragma once
// The running program with a Gmail account signed in against the fake backend, whose Google routes the test has
// seeded: the sandbox, the instance, its change events and its database. The main account is the user's own first
// sign-in (a password `login` through the fake backend to the peers' Dovecot), whose backend session the Gmail
// account's registration and token renewals go through.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "account/credential.h"
#include "rt/runtime.h"
#include "support/app_database.h"
#include "support/app_sandbox.h"
#include "support/fake_zeph.h"
#include "support/peers.h"

namespace brimlet::testing {

// A text member, "" when absent, null or not a text.
inline std::string text_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

class GmailProgram : public ::testing::Test {
 protected:
  using Json = nlohmann::json;

  void SetUp() override {
    using namespace std::chrono_literals;
    auto found = mail_peers();
    if (!found) GTEST_SKIP() << "needs the mail_peers fixture";
    peers = *found;
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
    account::credential::testing::reset_key_for_tests(std::string(kMachine));
    SandboxOptions o{.prefix = "brimlet-gmailprog", .machine = kMachine,
                     .drop_env = {"BRIMLET_DIALOG_POLICY", "BRIMLET_CREDENTIAL_KEY_LABEL", "BRIMLET_WEB_AUTH"}};
    o.env = fake.environment();
    o.env["BRIMLET_GOOGLE_USERINFO_URL"] = fake.origin() + "/google";
    o.env["BRIMLET_GMAIL_API_URL"] = fake.gmail_base();
    o.env["BRIMLET_WEB_AUTH"] = "follow";
    o.env["BRIMLET_LOGIN_SMTP_PORT"] = std::to_string(peers.smtps_port);
    for (const auto& [name, value] : extra_env) o.env[name] = value;
    sandbox = std::make_unique<Sandbox>(o);
    ASSERT_NO_FATAL_FAILURE(sign_in_main_account());
    fake.set_appconfig(email, Json::array({{{"appconfig_id", 5}, {"AppServiceHosts", "127.0.0.1"},
                                            {"AppServicePort", 1}, {"AppEmailServiceProvider", "Google"}}}));
    fake.set_gmail_mailbox({{"email", email}, {"messages", Json::array()}, {"history_id", 10}});
  }

  // The user's first sign-in, in an instance of its own that is then quit, so that a test starts the program as
  // the user starts it again. The backend registration runs after `login` answers: the main account's session is
  // there once its token is stored.
  void sign_in_main_account() {
    using namespace std::chrono_literals;
    auto first = start(*sandbox, "main-sign-in");
    fake.set_appconfig(kMainEmail, Json::array({{{"appconfig_id", 7}, {"AppServiceHosts", "127.0.0.1"},
                                                 {"AppServicePort", peers.imaps_port},
                                                 {"AllowMultipleAccounts", "true"}}}));
    auto answer = call(*sandbox, "login", {{"request", {{"email", kMainEmail}, {"password", "mailpw"}}}});
    ASSERT_EQ(answer.code, 0) << answer.value.dump();
    main_account = text_member(answer.value, "account_id");
    ASSERT_FALSE(main_account.empty()) << answer.value.dump();
    ASSERT_TRUE(eventually([&] {
      return q("SELECT COUNT(*) FROM oauth_tokens WHERE account_id = '" + main_account + "' AND service = 'rework'") ==
             "1";
    }, 30s)) << "the main account's backend registration left no session";
    first->stop();
  }

  // Variables a suite sets for its program beside the fixture's own (set before SetUp, in its constructor).
  std::map<std::string, std::string> extra_env;

  void launch(const std::string& name = "instance") {
    instance = start(*sandbox, name);
    events = std::make_unique<Process>(*sandbox, std::vector<std::string>{"events"}, name + "-events");
    ASSERT_TRUE(wait_for_subscription(*sandbox, *events));
  }

  // The sign-in's first discovery lists `calendars` event calendars; the account's id.
  std::string sign_in(int calendars) {
    using namespace std::chrono_literals;
    auto signed_in =
        call(*sandbox, "start_oauth_login", {{"request", {{"email", email}, {"provider", "gmail"}, {"sub_add", true}}}});
    EXPECT_EQ(signed_in.code, 0) << signed_in.value.dump();
    const std::string account = text_member(signed_in.value, "account_id");
    EXPECT_FALSE(account.empty());
    EXPECT_TRUE(eventually([&] {
      return q("SELECT COUNT(*) FROM calendars WHERE account_id = '" + account + "' AND calendar_type = 'event'") ==
             std::to_string(calendars);
    }, 30s));
    return account;
  }

  // The onboarding's last step, as the window takes it: a restart removes a sub account still waiting for it.
  void confirm_onboarding(const std::string& account) {
    auto confirmed =
        call(*sandbox, "set_setting", {{"scope", "account:" + account}, {"key", "onboardingPending"}, {"value", false}});
    ASSERT_EQ(confirmed.code, 0) << confirmed.value.dump();
  }

  std::string q(const std::string& sql) {
    using namespace std::chrono_literals;
    auto conn = open_app_db(*sandbox, 5000ms);
    return scalar(conn, sql);
  }

  // The "ok" of every "calendar:auto_sync_completed" the windows were sent for the account, in order.
  std::vector<bool> completed_pushes(const std::string& account) {
    std::vector<bool> out;
    for (const auto& e : event_lines(*events)) {
      if (text_member(e, "event") != "calendar:auto_sync_completed") continue;
      const auto payload = e.find("payload");
      if (payload == e.end() || text_member(*payload, "account_id") != account) continue;
      out.push_back(payload->value("ok", false));
    }
    return out;
  }

  static constexpr const char* kMachine = "gmail-program-machine";
  static constexpr const char* kMainEmail = "boss@corp.test";
  MailPeers peers;
  std::string main_account;
  const std::string email = "gina@gmail.example";
  FakeZeph fake;
  std::unique_ptr<Sandbox> sandbox;
  std::unique_ptr<Process> instance;
  std::unique_ptr<Process> events;
};

}  // namespace brimlet::testing
