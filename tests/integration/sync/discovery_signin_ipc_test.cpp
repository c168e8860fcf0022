// The first discovery that follows a new sign-in, as the windows meet it: each stage's outcome in the log and the
// change events it sends, for a mail-only account (the fake backend and the loopback Dovecot), an account whose
// provisioning also names the peers' Radicale for calendars and address books, and a Gmail account (the fake's
// Google routes), including one whose Calendar API is switched off or refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "integration/gcal/gmail_program.h"
#include "support/app_sandbox.h"
#include "support/fake_zeph.h"
#include "support/password_sign_in.h"
#include "support/peers.h"
#include "support/peers_dav_user.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kDiscoveryMachine = "discovery-signin-machine";
constexpr const char* kDiscoveryPassword = "mailpw";

struct Heard {
  std::string event;
  Json payload;
};

// Empty when every wanted event was heard after the one before it; otherwise the first one missing.
std::string missing_in_order(const std::vector<Json>& lines, const std::vector<Heard>& wanted) {
  std::size_t at = 0;
  for (const auto& w : wanted) {
    while (at < lines.size() &&
           !(lines[at].value("event", "") == w.event && lines[at].value("payload", Json()) == w.payload))
      ++at;
    if (at == lines.size()) return w.event + " " + w.payload.dump();
    ++at;
  }
  return "";
}

std::size_t count_of(const std::vector<Json>& lines, const std::string& event, const Json& payload) {
  std::size_t n = 0;
  for (const auto& line : lines)
    if (line.value("event", "") == event && line.value("payload", Json()) == payload) ++n;
  return n;
}

// The discovery's own stage lines for the account, in the order written, each from "[Discovery]" on.
std::vector<std::string> stage_lines(const std::string& log, const std::string& account) {
  std::vector<std::string> out;
  const std::string mark = "[Discovery] account=" + account + " ";
  for (auto at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
    const auto end = log.find('\n', at);
    out.push_back(log.substr(at, end == std::string::npos ? std::string::npos : end - at));
  }
  return out;
}

// The number a stage line ends with ("…: 3 건"), or -1.
long stage_count(const std::string& line) {
  static const std::regex count(": ([0-9]+) 건$");
  std::smatch m;
  return std::regex_search(line, m, count) ? std::stol(m[1]) : -1;
}

class PasswordSignInDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = mail_peers();
    if (!found) GTEST_SKIP() << "needs the mail_peers fixture";
    peers = *found;
    dav = read_env_file(peers.dir + "/dav.env");
    sandbox = std::make_unique<Sandbox>(password_sign_in_sandbox(fake, peers, "brimlet-discovery", kDiscoveryMachine));
    instance = start(*sandbox, "instance");
    events = std::make_unique<Process>(*sandbox, std::vector<std::string>{"events"}, "events");
    ASSERT_TRUE(wait_for_subscription(*sandbox, *events)) << events->err();
  }

  // `login` with the provisioning entry given, then the wait for the sign-in's discovery to end.
  void sign_in(const std::string& email, const Json& entry) {
    fake.set_appconfig(email, Json::array({entry}));
    auto answer = call(*sandbox, "login", {{"request", {{"email", email}, {"password", kDiscoveryPassword}}}});
    ASSERT_EQ(answer.code, 0) << answer.value.dump();
    account_id = answer.value["account_id"];
    ASSERT_TRUE(eventually([&] { return log_text().find("폴더 목록 확인 완료 account=" + account_id) != std::string::npos; },
                           60s))
        << log_text();
    // The folder stage's line comes first; the calendar and address-book stages write theirs after it.
    ASSERT_TRUE(eventually([&] { return stage_lines(log_text(), account_id).size() >= 3; }, 60s)) << log_text();
  }
  // Empty once every wanted event has been heard in order. A stage writes its log line before it sends its event,
  // so the events are waited for, not read the moment the log shows the stage.
  std::string missing_events_in_order(const std::vector<Heard>& wanted) const {
    std::string missing;
    eventually([&] {
      missing = missing_in_order(event_lines(*events), wanted);
      return missing.empty();
    }, 30s);
    return missing;
  }
  Json mail_entry() const {
    return {{"appconfig_id", 7}, {"AppServiceHosts", "127.0.0.1"}, {"AppServicePort", peers.imaps_port}};
  }
  std::string log_text() const { return read_file(sandbox->log_file()); }
  Json of_account(Json extra = Json::object()) const {
    Json payload = {{"account_id", account_id}};
    payload.update(extra);
    return payload;
  }

  MailPeers peers;
  std::map<std::string, std::string> dav;
  FakeZeph fake;
  std::unique_ptr<Sandbox> sandbox;
  std::unique_ptr<Process> instance;
  std::unique_ptr<Process> events;
  std::string account_id;
};

TEST_F(PasswordSignInDiscovery, AMailOnlyAccountListsItsFoldersAndEndsTheDavStagesWithNothing) {
  sign_in("discovery-mail@corp.test", mail_entry());
  const auto lines = stage_lines(log_text(), account_id);
  ASSERT_EQ(lines.size(), 3u) << log_text();
  EXPECT_NE(lines[0].find("폴더 목록 확인 완료"), std::string::npos) << lines[0];
  EXPECT_GT(stage_count(lines[0]), 0) << lines[0];
  EXPECT_NE(lines[1].find("캘린더 목록 확인 완료: 0 건"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("주소록 목록 확인 완료: 0 건"), std::string::npos) << lines[2];
  EXPECT_GT(call(*sandbox, "list_folders", {{"accountId", account_id}}).value.size(), 0u);

  // Stages that found no server still tell the windows, so that they reload their (empty) lists.
  const std::string missing = missing_events_in_order({{"db:mail_changed", of_account({{"phase", "mailboxes"}})},
                                                        {"db:calendar_changed", of_account()},
                                                        {"db:todo_changed", of_account()},
                                                        {"db:contacts_changed", of_account()}});
  EXPECT_EQ(missing, "") << events->out();
  // No default calendar was switched on, so the sync targets stayed as they were and nothing was pushed for them.
  EXPECT_EQ(log_text().find("context=discovery/calendar-sync-targets"), std::string::npos);
}

TEST_F(PasswordSignInDiscovery, CalendarsAndAddressBooksOfTheProvisionedDavServerAreListedAndTheDefaultIsPushed) {
  if (dav.empty()) GTEST_SKIP() << "no DAV peer";
  PeersDavUser user(peers, dav, "discovery", kDiscoveryPassword);
  // What the user's other client keeps there: an ordinary calendar, a task list and an address book.
  const auto mk = [&](const std::string& method, const std::string& slug, const std::string& body) {
    return user.curl("-X " + method + " -H 'Content-Type: application/xml' --data-binary '" + body + "' " +
                     user.url(slug + "/"));
  };
  const auto calendar = [](const std::string& name, const std::string& components) {
    return "<c:mkcalendar xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:set><d:prop><d:displayname>" +
           name + "</d:displayname><c:supported-calendar-component-set>" + components +
           "</c:supported-calendar-component-set></d:prop></d:set></c:mkcalendar>";
  };
  ASSERT_EQ(mk("MKCALENDAR", "home", calendar("Home", "<c:comp name=\"VEVENT\"/><c:comp name=\"VTODO\"/>")), "201");
  ASSERT_EQ(mk("MKCALENDAR", "chores", calendar("Chores", "<c:comp name=\"VTODO\"/>")), "201");
  ASSERT_EQ(mk("MKCOL", "work",
               "<d:mkcol xmlns:d=\"DAV:\" xmlns:card=\"urn:ietf:params:xml:ns:carddav\"><d:set><d:prop><d:resourcetype>"
               "<d:collection/><card:addressbook/></d:resourcetype><d:displayname>Work</d:displayname></d:prop></d:set>"
               "</d:mkcol>"),
            "201");
  const auto put = [&](const std::string& path, const std::string& type, const std::string& text) {
    const std::string file = ::testing::TempDir() + "discovery-" + std::to_string(::getpid()) + ".put";
    std::ofstream(file, std::ios::binary) << text;
    return user.curl("-X PUT -H 'Content-Type: " + type + "' --data-binary @'" + file + "' " + user.url(path));
  };
  ASSERT_EQ(put("home/standup.ics", "text/calendar",
                "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//Client//EN\r\nBEGIN:VEVENT\r\nUID:standup\r\n"
                "DTSTAMP:20250101T000000Z\r\nDTSTART:20250310T090000Z\r\nDURATION:PT1H\r\nSUMMARY:Standup\r\n"
                "END:VEVENT\r\nEND:VCALENDAR\r\n"),
            "201");
  ASSERT_EQ(put("work/ara.vcf", "text/vcard",
                "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:ara\r\nFN:Ara Friend\r\nN:Friend;Ara;;;\r\nEND:VCARD\r\n"),
            "201");

  Json entry = mail_entry();
  const Json server = {{"ServerAddress", "127.0.0.1"}, {"ServerPort", user.port()}};
  entry["AppCalDAVConfiguration"] = server;
  entry["AppCardDAVConfiguration"] = server;
  sign_in(user.email(), entry);
  const auto lines = stage_lines(log_text(), account_id);
  ASSERT_EQ(lines.size(), 3u) << log_text();
  EXPECT_NE(lines[0].find("폴더 목록 확인 완료"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("캘린더 목록 확인 완료"), std::string::npos) << lines[1];
  EXPECT_EQ(stage_count(lines[1]), 2) << lines[1];
  EXPECT_NE(lines[2].find("주소록 목록 확인 완료"), std::string::npos) << lines[2];
  EXPECT_EQ(stage_count(lines[2]), 1) << lines[2];

  // The rows are there; the defaults (of events, and of todos) are the ones switched on.
  const Json listed = call(*sandbox, "list_calendars", {{"accountId", account_id}}).value;
  ASSERT_TRUE(listed.is_array()) << listed.dump();
  std::vector<std::string> synced;
  for (const auto& c : listed)
    if (c.value("is_sync", false)) synced.push_back(c.value("name", ""));
  std::sort(synced.begin(), synced.end());
  EXPECT_EQ(synced, (std::vector<std::string>{"Chores", "Home"})) << listed.dump();
  const Json books = call(*sandbox, "list_address_books_cmd", {{"accountId", account_id}}).value;
  ASSERT_EQ(books.size(), 1u) << books.dump();
  EXPECT_EQ(books[0].value("name", ""), "Work");

  // Switching the default on changed the stored sync targets: the settings window hears of it after the calendar
  // and todo events, and the targets go to the settings service like any other change of them.
  const std::string missing = missing_events_in_order({{"db:mail_changed", of_account({{"phase", "mailboxes"}})},
                                                        {"db:calendar_changed", of_account()},
                                                        {"db:todo_changed", of_account()},
                                                        {"db:settings_changed", Json{{"account_id", nullptr}}},
                                                        {"db:contacts_changed", of_account()}});
  EXPECT_EQ(missing, "") << events->out();
  EXPECT_TRUE(eventually([&] {
    return log_text().find("queue_push_for_main: context=discovery/calendar-sync-targets account=" + account_id) !=
           std::string::npos;
  }, 10s)) << log_text();

  // The discovery fetched nothing; the next passes fill what it listed: the default's event, the book's card.
  ASSERT_EQ(call(*sandbox, "sync_calendars", {{"accountId", account_id}}).code, 0) << log_text();
  const Json march{{"account_id", account_id}, {"start", "2025-03-01T00:00:00.000Z"}, {"end", "2025-04-01T00:00:00.000Z"}};
  const Json listed_events = call(*sandbox, "list_events", {{"request", march}}).value;
  ASSERT_EQ(listed_events.size(), 1u) << listed_events.dump();
  EXPECT_EQ(listed_events[0].value("summary", ""), "Standup");
  ASSERT_EQ(call(*sandbox, "sync_contacts_cmd", {{"accountId", account_id}}).code, 0) << log_text();
  const Json contacts = call(*sandbox, "list_contacts_cmd", {{"accountId", account_id}}).value;
  ASSERT_EQ(contacts.size(), 1u) << contacts.dump();
  EXPECT_NE(contacts.dump().find("Ara Friend"), std::string::npos) << contacts.dump();
}

// A Gmail account added by the web sign-in: the label stage and the Google calendar stage, and nothing else.
class GmailSignInDiscovery : public GmailProgram {
 protected:
  void seed_calendars() {
    fake.control("POST", "/__fake/gcal/seed",
                 {{"email", email},
                  {"calendars", {{{"id", email}, {"summary", email}, {"accessRole", "owner"}, {"primary", true}},
                                 {{"id", "team@group.example"}, {"summary", "Team"}, {"accessRole", "writer"}}}},
                  {"events", {{email, Json::array({{{"id", "e1"}, {"status", "confirmed"}, {"summary", "Kick-off"},
                                                    {"start", {{"dateTime", "2027-01-05T09:00:00Z"}}},
                                                    {"end", {{"dateTime", "2027-01-05T10:00:00Z"}}}}})}}}});
  }
  // The discovery's lines once its calendar stage has written its own.
  std::vector<std::string> discovery_of(const std::string& account) {
    EXPECT_TRUE(eventually([&] {
      return read_file(sandbox->log_file()).find("[Discovery] account=" + account + " google 캘린더") != std::string::npos;
    }, 30s));
    return stage_lines(read_file(sandbox->log_file()), account);
  }
  // The discovery's events for the account: one mail change without a phase, told before the calendars' one.
  void expect_discovery_events(const std::string& account) {
    const Json of = {{"account_id", account}};
    ASSERT_TRUE(eventually([&] { return count_of(event_lines(*events), "db:calendar_changed", of) > 0; }, 10s))
        << events->out();
    const auto heard = event_lines(*events);
    EXPECT_EQ(missing_in_order(heard, {{"db:mail_changed", of}, {"db:calendar_changed", of}}), "") << events->out();
    EXPECT_EQ(count_of(heard, "db:todo_changed", of), 0u) << events->out();
    EXPECT_EQ(count_of(heard, "db:contacts_changed", of), 0u) << events->out();
  }
};

TEST_F(GmailSignInDiscovery, LabelsThenTheCalendarListAndNoAddressBookStage) {
  seed_calendars();
  launch();
  const std::string account = sign_in(2);
  ASSERT_FALSE(HasFailure());
  const auto lines = discovery_of(account);
  ASSERT_EQ(lines.size(), 2u) << read_file(sandbox->log_file());
  EXPECT_NE(lines[0].find("gmail 라벨 확인 완료"), std::string::npos) << lines[0];
  EXPECT_GT(stage_count(lines[0]), 0) << lines[0];
  EXPECT_GT(call(*sandbox, "list_folders", {{"accountId", account}}).value.size(), 0u);
  EXPECT_NE(lines[1].find("google 캘린더 목록 확인 완료: 2 건"), std::string::npos) << lines[1];
  expect_discovery_events(account);
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE account_id = '" + account + "'"), "0");

  // The discovery switched the primary calendar on: the round after it brings the primary's event.
  ASSERT_EQ(call(*sandbox, "sync_account_progressive", {{"accountId", account}}).code, 0);
  const Json january{{"account_id", account}, {"start", "2027-01-01T00:00:00Z"}, {"end", "2027-02-01T00:00:00Z"}};
  Json listed;
  ASSERT_TRUE(eventually([&] {
    listed = call(*sandbox, "list_events", {{"request", january}}).value;
    return listed.is_array() && listed.size() == 1;
  }, 30s)) << listed.dump();
  EXPECT_EQ(text_member(listed[0], "summary"), "Kick-off");
}

// A Calendar API switched off for the account, or refused outright: the stage ends with nothing found, and the
// windows are still told, so that they show the empty list rather than wait for one.
struct RefusedCalendarList {
  const char* name;
  Json body;
  const char* reason;
};

class GmailSignInWithoutCalendars : public GmailSignInDiscovery,
                                    public ::testing::WithParamInterface<RefusedCalendarList> {};

TEST_P(GmailSignInWithoutCalendars, EndsTheCalendarStageWithNothingAndStillTellsTheWindows) {
  seed_calendars();
  fake.script(FakeMatch{.method = "GET", .path = "/google/calendar/v3/users/me/calendarList"},
              {{.status = 403, .json = GetParam().body, .times = 0}});
  launch();
  const std::string account = sign_in(0);
  ASSERT_FALSE(HasFailure());
  const auto lines = discovery_of(account);
  ASSERT_EQ(lines.size(), 2u) << read_file(sandbox->log_file());
  EXPECT_NE(lines[0].find("gmail 라벨 확인 완료"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("google 캘린더 목록 확인 완료: 0 건"), std::string::npos) << lines[1];
  const std::string log = read_file(sandbox->log_file());
  EXPECT_NE(log.find("[GCal Discovery] account=" + account + " calendar " + GetParam().reason + " — discovery 생략: "),
            std::string::npos)
      << log;
  expect_discovery_events(account);
  EXPECT_EQ(q("SELECT COUNT(*) FROM calendars WHERE account_id = '" + account + "'"), "0");
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, GmailSignInWithoutCalendars,
    ::testing::Values(
        RefusedCalendarList{"ApiSwitchedOff",
                            Json::parse(R"({"error":{"code":403,"message":"Google Calendar API has not been used in project 1 )"
                                        R"(before or it is disabled.","errors":[{"reason":"accessNotConfigured"}],)"
                                        R"("details":[{"reason":"SERVICE_DISABLED"}]}})"),
                            "서비스 비활성화(service disabled)"},
        RefusedCalendarList{"Forbidden",
                            Json::parse(R"({"error":{"code":403,"message":"The caller does not have permission",)"
                                        R"("errors":[{"reason":"forbidden"}]}})"),
                            "권한 없음(403)"}),
    [](const ::testing::TestParamInfo<RefusedCalendarList>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brimlet::testing
