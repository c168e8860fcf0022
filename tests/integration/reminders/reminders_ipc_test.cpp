// Reminders in the running program (local zone Asia/Seoul): an event on the peers' Radicale, pulled by the
// calendar sync of the account the user signs in, that began ten minutes ago, ends in fifty and has a
// 15-minutes-before alarm fires at the first pass, posts its notice (written to the notice log of the headless
// notification service), is listed and dismissed, and after a kill and a restart never fires again.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <fstream>

#include "caldav/client/credentials.h"
#include "caldav/client/dav_clients.h"
#include "caldav/client/simple_webdav.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "support/app_database.h"
#include "support/app_sandbox.h"
#include "support/eventually.h"
#include "support/fake_zeph.h"
#include "support/password_sign_in.h"
#include "support/peers.h"

namespace brimlet {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::call;
using testing::Sandbox;

// The user's password on both servers (the peers' Dovecot takes it for any user).
constexpr const char* kDavPassword = "mailpw";

std::vector<Json> notice_lines(const std::filesystem::path& path) {
  std::vector<Json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(Json::parse(line));
  return out;
}

// "YYYYMMDDTHHMM00Z", whole minutes from now.
std::string ical_utc_minutes_from_now(int minutes) {
  const auto at = std::chrono::floor<std::chrono::minutes>(std::chrono::system_clock::now()) + std::chrono::minutes(minutes);
  const auto day = std::chrono::floor<std::chrono::days>(at);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss clock{at - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02u%02uT%02ld%02ld00Z", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(clock.hours().count()), static_cast<long>(clock.minutes().count()));
  return text;
}

template <typename T>
T run_in_test(asio::awaitable<T> task) {
  return rt::block_on(rt::process_executor(), std::move(task));
}

asio::awaitable<std::string> send_for_status(platform::http::Request request) {
  auto sent = co_await caldav::client::http_client()->send(std::move(request));
  co_return sent ? std::to_string(sent->status()) : sent.error().text;
}

TEST(RemindersIpc, AnAlarmFiresOnceListsDismissesAndStaysQuietAfterAKill) {
  const char* peers = std::getenv("BRIMLET_PEERS_DIR");
  const auto dav = peers == nullptr ? std::map<std::string, std::string>{}
                                    : testing::read_env_file(std::string(peers) + "/dav.env");
  if (dav.empty()) GTEST_SKIP() << "no DAV peer (run under the mail_peers fixture)";
  setenv("SSL_CERT_FILE", dav.at("TLS_CA").c_str(), 1);
  if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));

  // A server user of this run's own, with one "Default" collection holding the event.
  const std::string local = "reminders-" + std::to_string(::getpid());
  const std::string user = local + "@example.test";
  std::ofstream(std::string(peers) + "/dav/users", std::ios::app) << user << ":" << kDavPassword << "\n";
  const std::string collection = dav.at("DAV_URL") + "/" + local + "%40example.test/Default/";
  {
    platform::http::Request request;
    request.method = "MKCALENDAR";
    request.url = collection;
    request.headers = {{"Content-Type", "application/xml; charset=utf-8"}};
    request.body = R"(<c:mkcalendar xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:set><d:prop>)"
                   R"(<d:displayname>Default</d:displayname><c:supported-calendar-component-set><c:comp name="VEVENT"/>)"
                   R"(</c:supported-calendar-component-set></d:prop></d:set></c:mkcalendar>)";
    request = caldav::client::apply_auth(std::move(request), user, caldav::client::BasicAuth{kDavPassword});
    ASSERT_EQ(run_in_test(send_for_status(std::move(request))), "201");
    const caldav::client::SimpleWebDav web{user, caldav::client::BasicAuth{kDavPassword}};
    const std::string ics =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Brimlet//Test//EN\r\nBEGIN:VEVENT\r\nUID:review\r\n"
        "DTSTAMP:20250101T000000Z\r\nDTSTART:" + ical_utc_minutes_from_now(-10) + "\r\nDTEND:" +
        ical_utc_minutes_from_now(50) + "\r\nSUMMARY:Design review\r\nLOCATION:Room 4\r\nBEGIN:VALARM\r\n"
        "ACTION:DISPLAY\r\nDESCRIPTION:Design review\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\nEND:VEVENT\r\n"
        "END:VCALENDAR\r\n";
    auto put = run_in_test(web.put_create(collection + "review.ics", ics, "text/calendar; charset=utf-8"));
    ASSERT_TRUE(put) << put.error();
  }

  const auto log = std::filesystem::temp_directory_path() / ("brimlet-reminder-notices-" + std::to_string(::getpid()));
  std::filesystem::remove(log);
  auto mail = testing::mail_peers();
  ASSERT_TRUE(mail) << "the DAV peer runs without the mail servers";
  testing::FakeZeph fake;
  auto options = testing::password_sign_in_sandbox(fake, *mail, "brimlet-reminders", "reminders-machine");
  options.env["TZ"] = "Asia/Seoul";
  options.env["BRIMLET_NOTIFICATION_LOG"] = log.string();
  Sandbox sandbox{options};

  // The user signs in with the password of their mail server, and the backend's provisioning names the DAV
  // server: the account's calendar sync brings the event and its occurrences in, which wakes the reminders.
  auto instance = testing::start(sandbox, "instance");
  testing::Process events(sandbox, {"events"}, "events");
  ASSERT_TRUE(testing::wait_for_subscription(sandbox, events)) << events.err();
  const Json calendar_server{{"ServerAddress", "127.0.0.1"}, {"ServerPort", std::stoi(dav.at("DAV_PORT"))}};
  const Json entry{{"appconfig_id", 1},
                   {"AppServiceHosts", "127.0.0.1"},
                   {"AppServicePort", mail->imaps_port},
                   {"AppCalDAVConfiguration", calendar_server}};
  const auto account = testing::sign_in_with_password(sandbox, fake, events, user, kDavPassword, entry);
  ASSERT_FALSE(account.empty());
  // The sign-in's discovery lists the calendars; their events come with a sync, which the user asks for.
  auto synced = call(sandbox, "sync_calendars", {{"accountId", account}});
  ASSERT_EQ(synced.code, 0) << synced.value.dump();
  ASSERT_TRUE(testing_support::poll_until([&] { return notice_lines(log).size() == 1; }, 20s));
  const auto notice = notice_lines(log)[0];
  EXPECT_EQ(notice["title"], "Design review");
  EXPECT_EQ(notice["category"], "calendar");
  const std::string body = notice["body"];
  EXPECT_TRUE(body.ends_with(" · Room 4")) << body;
  const auto target = Json::parse(notice["extra"]["target"].get<std::string>());
  EXPECT_EQ(target["domain"], "calendar");
  EXPECT_EQ(target["event_uid"], "review");

  auto listed = call(sandbox, "list_calendar_alerts", Json::object());
  ASSERT_EQ(listed.code, 0);
  ASSERT_EQ(listed.value.size(), 1u) << listed.value.dump();
  const auto alert = listed.value[0];
  EXPECT_EQ(alert["alarmTime"], target["alarm_time"]);
  const Json key{{"accountId", alert["accountId"]},
                 {"eventUid", alert["eventUid"]},
                 {"instanceBegin", alert["instanceBegin"]},
                 {"alarmTime", alert["alarmTime"]}};
  ASSERT_EQ(call(sandbox, "dismiss_calendar_alert", key).code, 0);
  EXPECT_EQ(call(sandbox, "list_calendar_alerts", Json::object()).value, Json::array());
  auto again = call(sandbox, "dismiss_calendar_alert", key);
  EXPECT_NE(again.code, 0);
  EXPECT_EQ(again.value.value("detail", ""), "calendar alert not found or no longer actionable") << again.value.dump();

  ::kill(instance->pid(), SIGKILL);
  instance->wait();
  auto restarted = testing::start(sandbox, "restarted");
  ASSERT_EQ(call(sandbox, "list_accounts", Json::object()).code, 0);
  // The first pass runs at start; a wake makes sure a second one has run too before looking.
  ASSERT_EQ(call(sandbox, "dismiss_all_calendar_alerts", Json::object()).code, 0);
  EXPECT_FALSE(testing_support::poll_until([&] { return notice_lines(log).size() > 1; }, 3s));
  std::filesystem::remove(log);
}

}  // namespace
}  // namespace brimlet
