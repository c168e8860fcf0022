// A Gmail account's calendars and task lists through the running program: the sign-in's first discovery lists the
// calendars, and the sync round stores their events and the lists' todos, tells the windows so, and answers
// list_events with them.
#include <gtest/gtest.h>

#include "rt/runtime.h"
#include "support/app_database.h"
#include "support/app_sandbox.h"
#include "support/fake_zeph.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// A text member, "" when absent, null or not a text.
std::string text_member(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

class GoogleCalendarRoundIpc : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
    SandboxOptions o{.prefix = "brimlet-gcalround", .machine = "gcal-round-machine",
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
    const Json events = Json::array(
        {{{"id", "e1"}, {"status", "confirmed"}, {"summary", "Kick-off"},
          {"start", {{"dateTime", "2027-01-05T09:00:00+09:00"}, {"timeZone", "Asia/Seoul"}}},
          {"end", {{"dateTime", "2027-01-05T10:00:00+09:00"}, {"timeZone", "Asia/Seoul"}}}}});
    fake.control("POST", "/__fake/gcal/seed",
                 {{"email", email},
                  {"calendars", {{{"id", email}, {"summary", email}, {"accessRole", "owner"}, {"primary", true}},
                                 {{"id", "team@group.example"}, {"summary", "Team"}, {"accessRole", "writer"}}}},
                  {"events", {{email, events}}}});
    fake.control("POST", "/__fake/gtasks/seed",
                 {{"email", email}, {"lists", {{{"id", "L1"}, {"title", "Mine"}, {"tasks", {{{"id", "t1"}, {"title", "Call"}}}}}}}});
    instance = start(*sandbox, "instance");
  }

  std::string q(const std::string& sql) {
    auto conn = open_app_db(*sandbox, 5000ms);
    return scalar(conn, sql);
  }

  const std::string email = "gina@gmail.example";
  FakeZeph fake;
  std::unique_ptr<Sandbox> sandbox;
  std::unique_ptr<Process> instance;
};

TEST_F(GoogleCalendarRoundIpc, TheRoundStoresEventsAndTodosAndTellsTheWindows) {
  auto events = std::make_unique<Process>(*sandbox, std::vector<std::string>{"events"}, "events");
  ASSERT_TRUE(wait_for_subscription(*sandbox, *events));
  auto signed_in =
      call(*sandbox, "start_oauth_login", {{"request", {{"email", email}, {"provider", "gmail"}, {"sub_add", true}}}});
  ASSERT_EQ(signed_in.code, 0) << signed_in.value.dump();
  const std::string account = text_member(signed_in.value, "account_id");
  ASSERT_FALSE(account.empty());
  // The first discovery lists the calendars, without events.
  ASSERT_TRUE(eventually([&] {
    return q("SELECT COUNT(*) FROM calendars WHERE account_id = '" + account + "' AND calendar_type = 'event'") == "2";
  }, 30s));

  auto round = call(*sandbox, "sync_account_progressive", {{"accountId", account}});
  ASSERT_EQ(round.code, 0) << round.value.dump();
  ASSERT_TRUE(eventually([&] {
    return q("SELECT COUNT(*) FROM events WHERE account_id = '" + account + "'") == "1" &&
           q("SELECT COUNT(*) FROM todos WHERE account_id = '" + account + "'") == "1";
  }, 30s));
  EXPECT_EQ(q("SELECT dtstart || '|' || event_timezone FROM events WHERE uid = 'e1'"), "2027-01-05T09:00:00|Asia/Seoul");
  auto listed = call(*sandbox, "list_events",
                     {{"request", {{"account_id", account}, {"start", "2027-01-01T00:00:00Z"},
                                   {"end", "2027-02-01T00:00:00Z"}}}});
  ASSERT_EQ(listed.code, 0) << listed.value.dump();
  ASSERT_EQ(listed.value.size(), 1u) << listed.value.dump();
  EXPECT_EQ(text_member(listed.value[0], "summary"), "Kick-off");
  bool calendar_changed = false, todo_changed = false;
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : event_lines(*events)) {
      const auto payload = e.find("payload");
      if (payload == e.end() || text_member(*payload, "account_id") != account) continue;
      calendar_changed |= text_member(e, "event") == "db:calendar_changed";
      todo_changed |= text_member(e, "event") == "db:todo_changed";
    }
    return calendar_changed && todo_changed;
  }, 20s));
}

}  // namespace
}  // namespace brimlet::testing
