// A Gmail account's contacts through the running program: sync_contacts_cmd stores the fake's persons and their
// labels, and the label commands reach the People API instead of answering that contact sync is unavailable.
#include <gtest/gtest.h>

#include "rt/runtime.h"
#include "support/app_database.h"
#include "support/app_sandbox.h"
#include "support/fake_zeph.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class GooglePeopleIpc : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
    SandboxOptions o{.prefix = "brimlet-gpeople", .machine = "gpeople-machine",
                     .drop_env = {"BRIMLET_DIALOG_POLICY", "BRIMLET_CREDENTIAL_KEY_LABEL", "BRIMLET_WEB_AUTH"}};
    o.env = fake.environment();
    o.env["BRIMLET_GOOGLE_USERINFO_URL"] = fake.origin() + "/google";
    o.env["BRIMLET_GMAIL_API_URL"] = fake.gmail_base();
    o.env["BRIMLET_WEB_AUTH"] = "follow";
    sandbox = std::make_unique<Sandbox>(o);
    {
      auto first = start(*sandbox, "setup");
      ASSERT_EQ(call(*sandbox, "list_accounts", Json::object()).code, 0);
      first->stop();
    }
    write_main_account(*sandbox);
    fake.set_appconfig(email, Json::array({{{"appconfig_id", 5}, {"AppServiceHosts", "127.0.0.1"},
                                            {"AppServicePort", 1}, {"AppEmailServiceProvider", "Google"}}}));
    fake.set_gmail_mailbox({{"email", email}, {"messages", Json::array()}, {"history_id", 10}});
    fake.control("POST", "/__fake/people",
                 {{"email", email}, {"count", 1234}, {"groups", {{{"name", "Team"}, {"members", {0, 1}}}}}});
    instance = start(*sandbox, "instance");
    auto signed_in =
        call(*sandbox, "start_oauth_login", {{"request", {{"email", email}, {"provider", "gmail"}, {"sub_add", true}}}});
    ASSERT_EQ(signed_in.code, 0) << signed_in.value.dump();
    account = signed_in.value.value("account_id", "");
    ASSERT_FALSE(account.empty());
  }

  std::string q(const std::string& sql) {
    auto conn = open_app_db(*sandbox, 5000ms);
    return scalar(conn, sql);
  }

  const std::string email = "pia@gmail.example";
  FakeZeph fake;
  std::unique_ptr<Sandbox> sandbox;
  std::unique_ptr<Process> instance;
  std::string account;
};

TEST_F(GooglePeopleIpc, SyncContactsStoresThePersonsAndTheLabelCommandsReachTheServer) {
  auto synced = call_text(*sandbox, "sync_contacts_cmd", {{"accountId", account}});
  ASSERT_EQ(synced.code, 0) << synced.text;
  EXPECT_EQ(synced.text, R"({"address_books_synced":1,"contacts_synced":1234})");
  EXPECT_EQ(q("SELECT COUNT(*) FROM raw_contacts WHERE account_id = '" + account + "'"), "1234");
  auto categories = call_text(*sandbox, "list_contact_categories_cmd", {{"accountId", account}});
  ASSERT_EQ(categories.code, 0) << categories.text;
  EXPECT_EQ(categories.text, R"([{"name":"Team","count":2}])");

  auto made = call(*sandbox, "create_contact_label_cmd", {{"accountId", account}, {"name", "Friends"}});
  ASSERT_EQ(made.code, 0) << made.value.dump();
  EXPECT_EQ(made.value.dump().find("unavailable"), std::string::npos);
  const Json server = fake.control("GET", "/__fake/people?email=" + email);
  bool on_server = false;
  for (const auto& g : server["groups"]) on_server |= g.value("name", "") == "Friends";
  EXPECT_TRUE(on_server) << server["groups"].dump();
}

}  // namespace
}  // namespace brimlet::testing
