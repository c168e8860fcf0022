#pragma once
// The running program with a Gmail account signed in against the fake backend, whose Google routes the test has
// seeded: the sandbox, the instance, its change events and its database. The main account holds a backend session.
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
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
    SandboxOptions o{.prefix = "brimlet-gmailprog", .machine = kMachine,
                     .drop_env = {"BRIMLET_DIALOG_POLICY", "BRIMLET_CREDENTIAL_KEY_LABEL", "BRIMLET_WEB_AUTH"}};
    o.env = fake.environment();
    o.env["BRIMLET_GOOGLE_USERINFO_URL"] = fake.origin() + "/google";
    o.env["BRIMLET_GMAIL_API_URL"] = fake.gmail_base();
    o.env["BRIMLET_WEB_AUTH"] = "follow";
    for (const auto& [name, value] : extra_env) o.env[name] = value;
    sandbox = std::make_unique<Sandbox>(o);
    {
      auto first = start(*sandbox, "setup");
      ASSERT_EQ(call(*sandbox, "list_accounts", Json::object()).code, 0);
      first->stop();
    }
    write_main_account(*sandbox);
    give_main_account_a_backend_session();
    fake.set_appconfig(email, Json::array({{{"appconfig_id", 5}, {"AppServiceHosts", "127.0.0.1"},
                                            {"AppServicePort", 1}, {"AppEmailServiceProvider", "Google"}}}));
    fake.set_gmail_mailbox({{"email", email}, {"messages", Json::array()}, {"history_id", 10}});
  }

  // The main account's backend session, as its own sign-in leaves it: the Gmail account's registration with the
  // backend, and every renewal of its Google token after that, go through it.
  void give_main_account_a_backend_session() {
    account::credential::testing::reset_key_for_tests(std::string(kMachine));
    const auto pair = fake.issue_tokens("Boss@Corp.test");
    auto access = account::credential::encrypt(pair.access);
    auto refresh = account::credential::encrypt(pair.refresh);
    ASSERT_TRUE(access && refresh);
    auto conn = open_app_db(*sandbox, std::chrono::milliseconds(5000));
    ASSERT_TRUE(conn.exec("INSERT INTO oauth_tokens (id, account_id, service, provider, access_token, refresh_token, "
                          "token_type, expires_at, created_at, updated_at) VALUES ('main-rework', 'main-id', 'rework', "
                          "'brimlet', '" + *access + "', '" + *refresh + "', 'JWT', '', 't', 't')"));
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
  const std::string email = "gina@gmail.example";
  FakeZeph fake;
  std::unique_ptr<Sandbox> sandbox;
  std::unique_ptr<Process> instance;
  std::unique_ptr<Process> events;
};

}  // namespace brimlet::testing
