// A new user's road over the socket: `login` against the fake backend, whose app configuration names the peers'
// Radicale as the CalDAV server, where another client already keeps a calendar (events and a todo) and a todo list.
// Everything the test knows of the program it learns through commands; what it puts on the server it puts there
// as another client would, with curl.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "account/credential.h"
#include "platform/ipc_client.h"
#include "support/app_sandbox.h"
#include "support/fake_zeph.h"
#include "support/peers.h"
#include "unit/db/db_test_support.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kCalendarSignInMachine = "calendar-signin-ipc-machine";
constexpr const char* kCalendarSignInPassword = "mailpw";

std::string signin_event_text(const std::string& uid, const std::string& summary, const std::string& start) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//Client//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTAMP:20250101T000000Z\r\nDTSTART:" + start + "\r\nDURATION:PT1H\r\nSUMMARY:" + summary +
         "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}
std::string signin_todo_text(const std::string& uid, const std::string& summary) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//Client//EN\r\nBEGIN:VTODO\r\nUID:" + uid +
         "\r\nDTSTAMP:20250101T000000Z\r\nDUE:20250320T090000Z\r\nSUMMARY:" + summary +
         "\r\nSTATUS:NEEDS-ACTION\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
}

class CalendarSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = mail_peers();
    if (!found) GTEST_SKIP() << "needs the mail_peers fixture";
    peers = *found;
    dav = read_env_file(peers.dir + "/dav.env");
    if (dav.empty()) GTEST_SKIP() << "no DAV peer";
    // A user of each test's own, so that a rerun finds only what this test put there.
    static int made = 0;
    email = "calendar-signin-" + std::to_string(::getpid()) + "-" + std::to_string(++made) + "@corp.test";
    std::ofstream(peers.dir + "/dav/users", std::ios::app) << email << ":" << kCalendarSignInPassword << "\n";
    // What the other client keeps: an ordinary calendar of events and todos, and a todo list.
    ASSERT_TRUE(mkcalendar("home", "Home", {"VEVENT", "VTODO"}));
    ASSERT_TRUE(mkcalendar("chores", "Chores", {"VTODO"}));
    ASSERT_EQ(put("home", "standup.ics", signin_event_text("standup", "Standup", "20250310T090000Z")), "201");
    ASSERT_EQ(put("home", "review.ics", signin_event_text("review", "Review", "20250312T140000Z")), "201");
    ASSERT_EQ(put("home", "milk.ics", signin_todo_text("milk", "Buy milk")), "201");
    account::credential::testing::reset_key_for_tests(std::string(kCalendarSignInMachine));
    SandboxOptions o{.prefix = "brimlet-calendar-signin", .machine = kCalendarSignInMachine,
                     .drop_env = {"BRIMLET_CREDENTIAL_KEY_LABEL"}};
    o.env = fake.environment();
    o.env["BRIMLET_LOGIN_SMTP_PORT"] = std::to_string(peers.smtps_port);
    o.env["BRIMLET_DIALOG_POLICY"] = "first";
    sandbox = std::make_unique<Sandbox>(o);
    instance = start(*sandbox, "instance");
  }

  bool mkcalendar(const std::string& slug, const std::string& name, const std::vector<std::string>& components) const {
    std::string set;
    for (const auto& c : components) set += "<c:comp name=\"" + c + "\"/>";
    const std::string body = "<c:mkcalendar xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:set><d:prop>"
                             "<d:displayname>" + name + "</d:displayname><c:supported-calendar-component-set>" + set +
                             "</c:supported-calendar-component-set></d:prop></d:set></c:mkcalendar>";
    const std::string code =
        curl("-X MKCALENDAR -H 'Content-Type: application/xml' --data-binary '" + body + "' " + collection_url(slug));
    return code == "201";
  }
  std::string collection_url(const std::string& slug) const {
    return dav.at("DAV_URL") + "/" + email + "/" + slug + "/";
  }
  std::string put(const std::string& slug, const std::string& name, const std::string& text,
                  const std::string& headers = "") const {
    const std::string file = (dir.path() / name).string();
    std::ofstream(file, std::ios::binary) << text;
    return curl("-X PUT -H 'Content-Type: text/calendar' " + headers + " --data-binary @'" + file + "' " +
                collection_url(slug) + name);
  }
  // The resource as the server holds it, or empty.
  std::string server_copy(const std::string& slug, const std::string& name) const {
    const std::string out = (dir.path() / (name + ".get")).string();
    if (curl(collection_url(slug) + name, out) != "200") return "";
    std::ifstream in(out, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The status code; with `body_file` the answer's body is written there.
  std::string curl(const std::string& args, const std::string& body_file = "/dev/null") const {
    const std::string command = "curl -s -o '" + body_file + "' -w '%{http_code}' --cacert '" + dav.at("TLS_CA") +
                                "' -u '" + email + ":" + kCalendarSignInPassword + "' " + args;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return "";
    char buffer[64] = {};
    const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, pipe);
    ::pclose(pipe);
    return std::string(buffer, n);
  }

  void sign_in() {
    Json entry = {{"appconfig_id", 7},
                  {"AppServiceHosts", "127.0.0.1"},
                  {"AppServicePort", peers.imaps_port},
                  {"AppCalDAVConfiguration", {{"ServerAddress", "127.0.0.1"}, {"ServerPort", std::stoi(dav.at("DAV_PORT"))}}}};
    fake.set_appconfig(email, Json::array({entry}));
    auto answer = call(*sandbox, "login", {{"request", {{"email", email}, {"password", kCalendarSignInPassword}}}});
    ASSERT_EQ(answer.code, 0) << answer.value.dump();
    account_id = answer.value["account_id"];
    // The sign-in's own discovery stores the server's calendars.
    ASSERT_TRUE(eventually([&] { return !calendar_named("Home").is_null() && !calendar_named("Chores").is_null(); }, 30s))
        << calendars().dump() << "\n" << log_text();
  }
  Json calendars() const { return call(*sandbox, "list_calendars", {{"accountId", account_id}}).value; }
  Json calendar_named(const std::string& name) const {
    const Json listed = calendars();
    if (!listed.is_array()) return nullptr;
    for (const auto& c : listed) {
      if (c.is_object() && c.value("name", "") == name) return c;
    }
    return nullptr;
  }
  Called sync() const { return call(*sandbox, "sync_calendars", {{"accountId", account_id}}); }
  Json events_of_march() const {
    const Json request{{"account_id", account_id}, {"start", "2025-03-01T00:00:00.000Z"}, {"end", "2025-04-01T00:00:00.000Z"}};
    return call(*sandbox, "list_events", {{"request", request}}).value;
  }
  std::set<std::string> summaries(const Json& rows) const {
    std::set<std::string> out;
    if (!rows.is_array()) return out;
    for (const auto& r : rows) out.insert(r.value("summary", ""));
    return out;
  }
  Json todos() const { return call(*sandbox, "list_todos_cmd", {{"accountId", account_id}}).value; }
  std::string log_text() const {
    std::ifstream in(sandbox->log_file());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool instance_alive() const { return !instance->wait(0ms).has_value(); }

  MailPeers peers;
  std::map<std::string, std::string> dav;
  FakeZeph fake;
  brimlet::test::TempDir dir;
  std::unique_ptr<Sandbox> sandbox;
  std::unique_ptr<Process> instance;
  std::string email;
  std::string account_id;
};

TEST_F(CalendarSignIn, TheDefaultCalendarSyncsAfterAFreshSignInAndItsEventsList) {
  sign_in();
  const Json home = calendar_named("Home");
  EXPECT_TRUE(home.value("is_default", false)) << calendars().dump();
  EXPECT_TRUE(home.value("is_sync", false)) << "the default is switched on by the sign-in: " << calendars().dump();
  auto synced = sync();
  ASSERT_EQ(synced.code, 0) << synced.value.dump() << log_text();
  EXPECT_EQ(summaries(events_of_march()), (std::set<std::string>{"Standup", "Review"})) << events_of_march().dump();
  // Another client's new event arrives with the next pass.
  ASSERT_EQ(put("home", "retro.ics", signin_event_text("retro", "Retro", "20250314T150000Z")), "201");
  ASSERT_EQ(sync().code, 0);
  EXPECT_EQ(summaries(events_of_march()), (std::set<std::string>{"Standup", "Review", "Retro"}));
}

// Another client changed an event after the program read it; the program's edit, sent on the old ETag, meets 412:
// the server's copy wins, and the list shows it at once instead of the dropped edit until the next pass.
TEST_F(CalendarSignIn, AConflictShowsTheServersCopyAtOnce) {
  sign_in();
  ASSERT_EQ(sync().code, 0) << log_text();
  auto events = std::make_unique<Process>(*sandbox, std::vector<std::string>{"events"}, "events");
  ASSERT_TRUE(wait_for_subscription(*sandbox, *events));
  std::string event_id;
  for (const auto& e : events_of_march())
    if (e.value("summary", "") == "Standup") event_id = e.value("id", "");
  ASSERT_FALSE(event_id.empty()) << events_of_march().dump();
  const std::string replaced = put("home", "standup.ics", signin_event_text("standup", "Standup (theirs)", "20250310T090000Z"));
  ASSERT_TRUE(replaced == "201" || replaced == "204") << replaced;

  const Json request{{"event_id", event_id}, {"summary", "Standup (mine)"}, {"dtstart", "2025-03-10T09:00:00Z"},
                     {"dtend", "2025-03-10T10:00:00Z"}, {"all_day", false}, {"alarms", Json::array()},
                     {"attendees", Json::array()}};
  auto updated = call(*sandbox, "update_event", {{"accountId", account_id}, {"request", request}});
  ASSERT_EQ(updated.code, 0) << updated.value.dump();
  ASSERT_TRUE(eventually([&] { return summaries(events_of_march()).count("Standup (theirs)") == 1; }, 20s))
      << events_of_march().dump() << log_text();
  EXPECT_EQ(summaries(events_of_march()), (std::set<std::string>{"Standup (theirs)", "Review"}));
  EXPECT_NE(server_copy("home", "standup.ics").find("SUMMARY:Standup (theirs)"), std::string::npos);
  std::size_t failures = 0;
  for (const auto& e : event_lines(*events)) {
    if (e.value("event", "") != "db:calendar_sync_failed") continue;
    ++failures;
    EXPECT_EQ(e["payload"].value("status", 0), 412) << e.dump();
  }
  EXPECT_EQ(failures, 1u);
}

// A server's ordinary calendar holds todos as well: the other client's, and one the program creates there.
TEST_F(CalendarSignIn, TodosOfAnOrdinaryCalendarAreListed) {
  sign_in();
  ASSERT_EQ(sync().code, 0) << log_text();
  const Json home = calendar_named("Home");
  ASSERT_EQ(home.value("calendar_type", ""), "mixed") << home.dump();
  ASSERT_TRUE(eventually([&] { return summaries(todos()).count("Buy milk") == 1; }, 10s)) << todos().dump();

  const Json request{{"calendar_id", home.value("id", "")}, {"summary", "Call the plumber"},
                     {"due", "2025-03-21T09:00:00"}, {"priority", 0}};
  auto created = call(*sandbox, "create_todo", {{"accountId", account_id}, {"request", request}});
  ASSERT_EQ(created.code, 0) << created.value.dump();
  EXPECT_EQ(summaries(todos()), (std::set<std::string>{"Buy milk", "Call the plumber"})) << todos().dump();
  for (const auto& t : todos()) EXPECT_EQ(t.value("calendar_id", ""), home.value("id", "")) << t.dump();
}

// Asked to answer a share invitation for an account that does not exist, after a sync of a real one, the program
// refuses each time and lives on: the refusal once released the shared DAV connection too often, and the second
// answer, or the next command, found it freed.
TEST_F(CalendarSignIn, AnswersToAnInvitationOfAnUnknownAccountLeaveTheProgramRunning) {
  sign_in();
  ASSERT_EQ(sync().code, 0) << log_text();
  const std::string event_id = [&] {
    const Json rows = events_of_march();
    return rows.is_array() && !rows.empty() ? rows[0].value("id", "") : std::string();
  }();
  ASSERT_FALSE(event_id.empty()) << events_of_march().dump();
  // The long id goes over the socket itself: one argument of a command line cannot carry a megabyte.
  for (const std::string& unknown : {std::string("no-such-account"), std::string(1 << 20, 'a')}) {
    SCOPED_TRACE(unknown.size());
    for (int i = 0; i < 3; ++i) {
      auto client = platform::ipc::IpcClient::connect(sandbox->socket());
      ASSERT_TRUE(client) << "the program went away: " << log_text().substr(0, 2000);
      const Json args{{"accountId", unknown}, {"notiUrl", "x"}, {"accept", true}};
      ASSERT_TRUE(client->send(Json{{"id", 1}, {"cmd", "respond_calendar_share_invitation"}, {"args", args}}.dump() + "\n"));
      auto line = client->read_line();
      ASSERT_TRUE(line) << line.error();
      const Json answer = Json::parse(*line, nullptr, false);
      ASSERT_TRUE(answer.contains("err")) << line->substr(0, 500);
      EXPECT_EQ(answer["err"].value("code", ""), "NOT_FOUND") << answer.dump().substr(0, 500);
    }
    auto got = call(*sandbox, "get_event", {{"eventId", event_id}});
    EXPECT_EQ(got.code, 0) << got.value.dump();
    EXPECT_EQ(got.value.value("id", ""), event_id);
    EXPECT_TRUE(instance_alive());
  }
}

}  // namespace
}  // namespace brimlet::testing
