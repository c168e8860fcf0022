// The reply to a share invitation over a real encrypted database, a scripted DAV server and an injected
// notification list: the guards that refuse before anything is sent, the invite-reply and DELETE on the wire,
// the events in their order, a refused reply that keeps the notification, and the new shared folder switched on.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <deque>

#include "../gmail/sim_clock.h"
#include "account/credential.h"
#include "calendar/invitations/notifications.h"
#include "calendar/invitations/respond.h"
#include "calendar/invitations/share_guards.h"
#include "calendar/sync/pass.h"
#include "unit/db/db_test_support.h"

namespace brimlet::calendar::invitations {
namespace {

using platform::http::Request;
using platform::http::Response;
using platform::http::TransportError;

// Its host is the ServerAddress stored for the "acc" account, so the origin guard lets it through;
// the refusal cases vary the host or port.
constexpr const char* kNoti = "https://dav.example.test/notifications/alice/n1.xml";

// Sets up two accounts, a recording DAV server that answers with scripted status codes, and the
// hooks for notifications and sync. A test picks the status codes, calls respond() and then checks
// requests and events.
class ShareReply : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before add_account, which stores a password through the credential code.
    account::credential::testing::reset_key_for_tests(std::string("share-reply-machine"));
    pool = test::migrated_pool(dir.path());
    add_account("acc", "alice@example.test", true);
    add_account("plain", "plain@example.test", false);
    auto c = std::make_shared<caldav::client::DavConnection>();
    // The connection, the transport and clock.run in respond() share this one simulated clock, so
    // the time they see agrees.
    c->clock = &clock;
    c->send = [this](Request r) -> asio::awaitable<std::expected<Response, TransportError>> {
      requests.push_back(r);
      // Requests beyond the script get a 599, so an extra call fails visibly. Bodies are empty:
      // only the status code drives these tests.
      int status = script.empty() ? 599 : script.front();
      if (!script.empty()) script.pop_front();
      co_return Response::canned(status, {}, "");
    };
    transport.connection = c;
    transport.clock = &clock;
    // Both entries have the same URL, but the first is a reply and the second the invitation, so a
    // lookup by URL alone would pick the wrong one. The organizer's prefix, capitals and trailing
    // blank exercise address normalization, and the ampersand exercises XML escaping.
    notifications = {CalendarShareNotification{true, kNoti, FolderType::Calendar},
                     CalendarShareNotification{false, kNoti, FolderType::Calendar, std::nullopt, std::nullopt,
                                               "/calendars/alice/shared-team/", "MAILTO:Bob@Example.test ",
                                               "Team & Co", std::nullopt, std::nullopt}};
    // Reads the member at call time, so a test can change the list after SetUp and the next
    // respond() sees it.
    install_fetch_notifications([this](db::pool::PoolHandle, std::string) -> asio::awaitable<std::expected<std::vector<CalendarShareNotification>, error::IpcError>> {
      co_return notifications;
    });
    // Kept as event name, blank, payload JSON, in delivery order; tests compare the whole list, so
    // an extra event or a swapped order fails.
    app.observe_deliveries([this](const platform::EventDelivery& d) { events.push_back(d.event + " " + d.payload->dump()); });
    ASSERT_TRUE(app.create_window("main"));
  }
  // The hooks are installed outside the fixture object and some capture it or a test's locals.
  // They must be removed before the fixture is destroyed, or a later test could call into dead
  // objects.
  void TearDown() override {
    install_fetch_notifications(nullptr);
    install_apply_calendar_sync(nullptr);
    sync::install_sync_all(nullptr);
    account::credential::testing::clear_cache_for_tests();
  }
  // Both accounts get IMAP settings and a password; only one with caldav set also gets the stored
  // configuration that names a DAV server. That row is the only difference behind the "plain"
  // account's refusal.
  void add_account(const std::string& id, const std::string& email, bool caldav) {
    test::exec(pool, "INSERT INTO accounts (id, email, display_name, auth_type, created_at, updated_at) VALUES ('" + id +
                         "', '" + email + "', 'N', 'password', 'now', 'now')");
    test::exec(pool, "INSERT INTO server_configs (id, account_id, server_type, host, port, security, username, created_at, "
                     "updated_at) VALUES ('s-" + id + "', '" + id + "', 'imap', 'imap.example.test', 993, 'tls', 'u', 'now', 'now')");
    auto stored = test::run(account::credential::store_password_db(pool, id, "imap", "pw"));
    // ASSERT leaves only this helper, not the caller: after a failure here SetUp still runs on.
    ASSERT_TRUE(stored.has_value());
    if (caldav) {
      test::exec(pool, "INSERT INTO app_configs (id, email, appconfig_id, is_applied, raw_json, fetched_at) VALUES ('c-" + id +
                           "', '" + email + "', 1, 1, '{\"AppCalDAVConfiguration\":{\"ServerAddress\":\"dav.example.test\"}}', 'now')");
    }
  }
  // Drives the whole reply to completion on the simulated clock and gives "null" for success or
  // the error's debug text, in which tests look for code and message.
  std::string respond(const std::string& account, const std::string& url, bool accept) {
    auto got = clock.run(io, respond_invitation(pool, app, account, url, accept, transport));
    return got ? "null" : got.error().debug_text();
  }

  // Declared before the pool because members are destroyed in reverse order: the pool goes first,
  // then the directory its database lies in.
  test::TempDir dir;
  db::pool::PoolHandle pool;
  asio::io_context io;
  gmail::testing::SimClock clock;
  RespondTransport transport;
  std::deque<int> script;
  std::vector<Request> requests;
  std::vector<CalendarShareNotification> notifications;
  platform::AppHandle app = platform::AppHandle::create();
  std::vector<std::string> events;
};

// Four refusals in turn: no DAV configuration, a foreign host, the right host on another port, and
// no invitation under the URL. The script stays empty, and no request may be recorded.
TEST_F(ShareReply, GuardsRefuseBeforeAnythingIsSent) {
  const auto no_caldav = respond("plain", kNoti, true);
  EXPECT_NE(no_caldav.find("code: NETWORK, message: \"error.network.caldav_connect_failed\""), std::string::npos) << no_caldav;
  const auto foreign = respond("acc", "https://evil.example.net/notifications/alice/n1.xml", true);
  EXPECT_NE(foreign.find("code: VALIDATION, message: \"error.calendar_share_send.invalid_url\""), std::string::npos) << foreign;
  // Port 8443 against the default 443 of https makes a different origin although the host matches.
  const auto other_port = respond("acc", "https://dav.example.test:8443/notifications/alice/n1.xml", true);
  EXPECT_NE(other_port.find("error.calendar_share_send.invalid_url"), std::string::npos) << other_port;
  notifications.pop_back();  // only the reply notification has this URL
  const auto missing = respond("acc", kNoti, true);
  EXPECT_NE(missing.find("code: NOT_FOUND, message: \"error.calendar_share_notifications.parse\""), std::string::npos) << missing;
  // Nothing was cleared along the way, so these two checks hold for all four calls above.
  EXPECT_TRUE(requests.empty());
  EXPECT_TRUE(events.empty());
}

TEST_F(ShareReply, AcceptSendsTheReplyAndDeleteThenBothEvents) {
  // The first status answers the POST of the reply, the second the DELETE of the notification.
  script = {200, 204};
  // The pass fails on purpose: the reply has already reached the server by then, so the result
  // must still be "null".
  sync::install_sync_all([](db::pool::PoolHandle, std::string, rt::CancellationToken) -> asio::awaitable<std::expected<void, std::string>> {
    co_return std::unexpected(std::string("error.network.caldav_connect_failed: down"));
  });
  EXPECT_EQ(respond("acc", kNoti, true), "null");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].url, kNoti);
  // Compared as exact text, line breaks included. The create-in href is the path from the
  // invitation, and "Team & Co" must arrive escaped.
  EXPECT_EQ(*requests[0].body,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<D:invite-reply xmlns:D=\"DAV:\">\n"
            "  <D:invite-accepted/>\n"
            "  <D:create-in><D:href>/calendars/alice/shared-team/</D:href></D:create-in>\n"
            "  <D:comment>Team &amp; Co</D:comment>\n"
            "</D:invite-reply>\n");
  EXPECT_EQ(requests[1].method, "DELETE");
  // A failed sync pass is logged and both events still go out.
  EXPECT_EQ(events, (std::vector<std::string>{"db:calendar_changed {\"account_id\":null}",
                                              "db:calendar_share_notifications_changed {\"account_id\":null}"}));
}

// Declining adds no calendar, so db:calendar_changed stays out; the notification is still deleted,
// hence two requests.
TEST_F(ShareReply, DeclineEmitsOnlyTheNotificationChange) {
  script = {200, 200};
  EXPECT_EQ(respond("acc", kNoti, false), "null");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].body->find("<D:invite-declined/>"), std::string::npos);
  EXPECT_EQ(events, (std::vector<std::string>{"db:calendar_share_notifications_changed {\"account_id\":null}"}));
}

// The DELETE depends on an accepted reply. Were it sent after a 401, the invitation would be gone
// from the server while the user had not answered it.
TEST_F(ShareReply, ARefusedReplyKeepsTheNotification) {
  script = {401};
  const auto refused = respond("acc", kNoti, true);
  EXPECT_NE(refused.find("code: AUTH, message: \"error.calendar_share_notifications.no_access\""), std::string::npos) << refused;
  EXPECT_EQ(requests.size(), 1u);  // no DELETE
  EXPECT_TRUE(events.empty());
}

TEST_F(ShareReply, AcceptanceSwitchesOnTheSharedFolderOfTheOrganizer) {
  const std::vector<std::pair<std::string, std::string>> calendars{
      {"cal-bob", "bob@example.test"}, {"cal-carol", "carol@example.test"}};
  for (const auto& [id, owner] : calendars) {
    test::exec(pool, "INSERT INTO calendars (id, account_id, name, url, calendar_type, is_shared, is_sync, owner_email, "
                     "created_at, updated_at) VALUES ('" + id + "', 'acc', 'Team & Co', '/cal/" + id + "/', 'event', 1, 0, '" +
                         owner + "', 'now', 'now')");
  }
  std::vector<std::string> enabled;
  // Reports success without fetching anything; the rows inserted above already stand in the
  // database as the folders a pass would have found.
  sync::install_sync_all([](db::pool::PoolHandle, std::string, rt::CancellationToken) -> asio::awaitable<std::expected<void, std::string>> {
    co_return std::expected<void, std::string>{};
  });
  // Records the ids instead of switching anything, and checks that the request is to enable and
  // names its caller.
  install_apply_calendar_sync([&](db::pool::PoolHandle, std::string id, bool enable, std::string caller) -> asio::awaitable<std::expected<void, error::IpcError>> {
    EXPECT_TRUE(enable);
    EXPECT_EQ(caller, "calendar/respond_share_invitation");
    enabled.push_back(id);
    co_return std::expected<void, error::IpcError>{};
  });
  script = {200, 200};
  EXPECT_EQ(respond("acc", kNoti, true), "null");
  // Exactly one id: a match by name alone would have listed both calendars.
  EXPECT_EQ(enabled, (std::vector<std::string>{"cal-bob"}));
}

// Outer blanks, the mailto prefix in any case, the blank after it and capitals all drop out, and a
// plain address passes unchanged, so both forms can be compared with a stored owner.
TEST(ShareGuards, OrganizerAddressesInOneForm) {
  EXPECT_EQ(normalize_organizer_email("  MailTo: Bob@Example.TEST "), "bob@example.test");
  EXPECT_EQ(normalize_organizer_email("bob@example.test"), "bob@example.test");
  // Host case is ignored and a missing port counts as the scheme's default, so https with no port
  // equals https with :443.
  EXPECT_TRUE(assert_same_origin("https://dav.example.test", "https://DAV.example.test:443/n/1.xml"));
  // The same host under http is another origin: the scheme takes part in the comparison.
  EXPECT_FALSE(assert_same_origin("https://dav.example.test", "http://dav.example.test/n/1.xml"));
}

}  // namespace
}  // namespace brimlet::calendar::invitations
