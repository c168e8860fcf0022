// The feed commands on a running instance whose user signs in: an empty list, a loopback or non-HTTP feed refused
// with its key and nothing left behind (the shipped program's own guard), unknown ids, and a subscription written
// into the synced settings (as a pull from another device leaves it) followed by the reconcile.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <thread>

#include "support/app_database.h"
#include "support/app_sandbox.h"
#include "support/fake_zeph.h"
#include "support/password_sign_in.h"
#include "support/peers_test.h"

namespace brimlet {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::call;
using testing::Sandbox;

class FeedIpc : public testing::MailPeersTest<> {};

TEST_F(FeedIpc, CommandsAnswerAndTheReconcileFollowsTheSyncedArray) {
  testing::FakeZeph fake;
  Sandbox sandbox{testing::password_sign_in_sandbox(fake, peers, "brimlet-feeds", "feeds-machine")};
  auto instance = testing::start(sandbox, "instance");
  testing::Process events(sandbox, {"events"}, "events");
  ASSERT_TRUE(testing::wait_for_subscription(sandbox, events)) << events.err();
  auto listed = call(sandbox, "list_ics_subscriptions", Json::object());
  ASSERT_EQ(listed.code, 0);
  EXPECT_EQ(listed.value, Json::array());
  // The user signs in (a mail-only account: no calendar of a server joins the feeds' table).
  ASSERT_FALSE(testing::sign_in_main_account(sandbox, fake, peers, events,
                                             "feeds-" + std::to_string(::getpid()) + "@corp.test")
                   .empty());
  struct Row {
    std::string url;
    std::string key;
    std::string detail;
  };
  for (const Row& row : std::vector<Row>{
           {"http://127.0.0.1:9/secret/team.ics", "error.calendar.subscription_fetch_failed", "address blocked: 127.0.0.1"},
           {"https://[::1]/team.ics", "error.calendar.subscription_fetch_failed", "address blocked: [::1]"},
           {"http://localhost/team.ics", "error.calendar.subscription_fetch_failed", "address blocked: localhost"},
           {"ftp://feeds.test/team.ics", "error.calendar.subscription_scheme_unsupported", "scheme not supported: ftp"}}) {
    auto refused = call(sandbox, "subscribe_ics",
                        {{"input", {{"url", row.url}, {"display_name", ""}, {"color", "#fff"}, {"refresh_interval", "every_day"}}}});
    EXPECT_NE(refused.code, 0) << row.url;
    EXPECT_EQ(refused.value.value("code", ""), "VALIDATION") << row.url;
    EXPECT_EQ(refused.value.value("message", ""), row.key) << row.url << " " << refused.value.dump();
    EXPECT_EQ(refused.value.value("detail", ""), row.detail) << row.url;
  }
  auto conn = testing::open_app_db(sandbox, 5000ms);
  EXPECT_EQ(testing::scalar(conn, "SELECT COUNT(*) FROM calendars"), "0");
  EXPECT_EQ(call(sandbox, "list_ics_subscriptions", Json::object()).value, Json::array());
  auto unknown = call(sandbox, "update_ics_subscription", {{"input", {{"id", "nope"}}}});
  EXPECT_EQ(unknown.value.value("message", ""), "error.calendar.subscription_not_found");
  EXPECT_EQ(call(sandbox, "unsubscribe_ics", {{"id", "nope"}}).code, 0);

  // Another device's subscription arrives in the synced array; the announcement starts the reconcile.
  const Json entry{{"id", "from-elsewhere"}, {"url", "https://feeds.invalid/team.ics"}, {"display_name", "Team"},
                   {"color", "#123456"}, {"refresh_interval", "no"}, {"is_sync", false},
                   {"last_synced", nullptr}, {"timezone", nullptr}};
  ASSERT_EQ(call(sandbox, "set_setting", {{"scope", "calendar"}, {"key", "icsSubscriptions"}, {"value", Json::array({entry})}}).code, 0);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (testing::scalar(conn, "SELECT COUNT(*) FROM calendars WHERE id = 'from-elsewhere'") != "1" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(testing::scalar(conn, "SELECT name || '|' || calendar_type || '|' || is_sync FROM calendars WHERE id = "
                                  "'from-elsewhere'"),
            "Team|subscription|0");
  auto after = call(sandbox, "list_ics_subscriptions", Json::object());
  ASSERT_EQ(after.value.size(), 1u);
  EXPECT_EQ(after.value[0]["display_name"], "Team");
  // Removed there: removed here.
  ASSERT_EQ(call(sandbox, "set_setting", {{"scope", "calendar"}, {"key", "icsSubscriptions"}, {"value", Json::array()}}).code, 0);
  const auto gone = std::chrono::steady_clock::now() + 20s;
  while (testing::scalar(conn, "SELECT COUNT(*) FROM calendars") != "0" && std::chrono::steady_clock::now() < gone) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(testing::scalar(conn, "SELECT COUNT(*) FROM calendars"), "0");
  // The instance's log never shows a feed path.
  const std::string log = testing::read_file(sandbox.log_file()) + instance->out() + instance->err();
  EXPECT_NE(log.find("[subscription/fetch] start url=http://127.0.0.1:9 #"), std::string::npos);
  EXPECT_EQ(log.find("/secret/"), std::string::npos);
}

}  // namespace
}  // namespace brimlet
