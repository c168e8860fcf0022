// A new user's road over the socket: `login` against the fake backend, whose app configuration names the peers'
// Radicale as the CalDAV server, where another client already keeps a calendar (events and a todo) and a todo list.
// Everything the test knows of the program it learns through commands; what it puts on the server it puts there
// as another client would, with curl.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "account/credential.h"
#include "platform/ipc_client.h"
#include "support/app_database.h"
#include "support/app_sandbox.h"
#include "support/fake_zeph.h"
#include "support/peers.h"
#include "support/peers_dav_user.h"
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
// A weekly series of four with its second occurrence moved two hours later, in one resource.
std::string signin_series_text(const std::string& uid, const std::string& summary, const std::string& moved_summary) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//Client//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTAMP:20250101T000000Z\r\nDTSTART:20250310T090000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY;COUNT=4"
         "\r\nSUMMARY:" + summary + "\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTAMP:20250101T000000Z\r\nRECURRENCE-ID:20250317T090000Z\r\nDTSTART:20250317T110000Z"
         "\r\nDURATION:PT1H\r\nSUMMARY:" + moved_summary + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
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
    auto dav = read_env_file(peers.dir + "/dav.env");
    if (dav.empty()) GTEST_SKIP() << "no DAV peer";
    user = std::make_unique<PeersDavUser>(peers, std::move(dav), "calendar-signin", kCalendarSignInPassword);
    email = user->email();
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
    // A calendar the server's listing lacks goes at the first pass, not minutes after it was stored.
    o.env["BRIMLET_NEW_CALENDAR_GRACE_SECONDS"] = "0";
    sandbox = std::make_unique<Sandbox>(o);
    instance = start(*sandbox, "instance");
  }

  bool mkcalendar(const std::string& slug, const std::string& name, const std::vector<std::string>& components) const {
    std::string set;
    for (const auto& c : components) set += "<c:comp name=\"" + c + "\"/>";
    const std::string body = "<c:mkcalendar xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:set><d:prop>"
                             "<d:displayname>" + name + "</d:displayname><c:supported-calendar-component-set>" + set +
                             "</c:supported-calendar-component-set></d:prop></d:set></c:mkcalendar>";
    const std::string code = user->curl("-X MKCALENDAR -H 'Content-Type: application/xml' --data-binary '" + body +
                                        "' " + user->url(slug + "/"));
    return code == "201";
  }
  std::string put(const std::string& slug, const std::string& name, const std::string& text,
                  const std::string& headers = "") const {
    const std::string file = (dir.path() / name).string();
    std::ofstream(file, std::ios::binary) << text;
    return user->curl("-X PUT -H 'Content-Type: text/calendar' " + headers + " --data-binary @'" + file + "' " +
                      user->url(slug + "/" + name));
  }
  // The resource as the server holds it, or empty.
  std::string server_copy(const std::string& slug, const std::string& name) const {
    const std::string out = (dir.path() / (name + ".get")).string();
    if (user->curl(user->url(slug + "/" + name), out) != "200") return "";
    std::ifstream in(out, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void sign_in() {
    Json entry = {{"appconfig_id", 7},
                  {"AppServiceHosts", "127.0.0.1"},
                  {"AppServicePort", peers.imaps_port},
                  {"AppCalDAVConfiguration", {{"ServerAddress", "127.0.0.1"}, {"ServerPort", user->port()}}}};
    fake.set_appconfig(email, Json::array({entry}));
    auto answer = call(*sandbox, "login", {{"request", {{"email", email}, {"password", kCalendarSignInPassword}}}});
    ASSERT_EQ(answer.code, 0) << answer.value.dump();
    account_id = answer.value["account_id"];
    // The sign-in's own discovery stores the server's calendars, one row after another, and switches the default
    // on last: a look between those steps sees a calendar that is not synced yet.
    ASSERT_TRUE(eventually([&] {
      const Json home = calendar_named("Home");
      return !home.is_null() && home.value("is_sync", false) && !calendar_named("Chores").is_null();
    }, 30s)) << calendars().dump() << "\n" << log_text();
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
  std::string log_text() const { return read_file(sandbox->log_file()); }
  std::string q(const std::string& sql) const {
    auto conn = open_app_db(*sandbox, 5000ms);
    return scalar(conn, sql);
  }
  // The status with which the server refused the row's version for good, or null.
  Json refusal_of(const std::string& table, const std::string& id) const {
    const std::string status = q("SELECT COALESCE(CASE WHEN push_status = 'failed_refused' THEN push_refused_status "
                                 "END, '') FROM " + table + " WHERE id = '" + id + "'");
    return status.empty() ? Json(nullptr) : Json(std::stoi(status));
  }
  // The server's copy holds `text`, within a push's time.
  bool server_copy_holds(const std::string& slug, const std::string& name, const std::string& text) const {
    return eventually([&] { return server_copy(slug, name).find(text) != std::string::npos; }, 20s);
  }
  bool instance_alive() const { return !instance->wait(0ms).has_value(); }

  MailPeers peers;
  std::unique_ptr<PeersDavUser> user;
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

// Five calendars made after the one that holds the events, all empty: the one with the events is the default, on
// after the sign-in, and its events are listed after the first pass; the empty ones stay off.
TEST_F(CalendarSignIn, TheCalendarHoldingTheEventsIsTheDefaultBesideEmptyOnesMadeLater) {
  for (const std::string name : {"Phone r1", "Phone r2", "Trips", "Family", "Later"}) {
    std::string slug = name;
    std::replace(slug.begin(), slug.end(), ' ', '-');
    ASSERT_TRUE(mkcalendar(slug, name, {"VEVENT"})) << name;
  }
  sign_in();
  EXPECT_TRUE(calendar_named("Home").value("is_default", false)) << calendars().dump();
  ASSERT_EQ(sync().code, 0) << log_text();
  EXPECT_EQ(summaries(events_of_march()), (std::set<std::string>{"Standup", "Review"})) << events_of_march().dump();
  for (const std::string name : {"Phone r1", "Phone r2", "Trips", "Family", "Later"}) {
    const Json c = calendar_named(name);
    EXPECT_FALSE(c.value("is_default", true)) << c.dump();
    EXPECT_FALSE(c.value("is_sync", true)) << c.dump();
  }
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
  // The copy is stored with the verdict itself, so the list may show it before the page is told.
  const auto failures = [&] {
    std::vector<Json> out;
    for (const auto& e : event_lines(*events))
      if (e.value("event", "") == "db:calendar_sync_failed") out.push_back(e);
    return out;
  };
  ASSERT_TRUE(eventually([&] { return !failures().empty(); }, 20s)) << log_text();
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(failures().size(), 1u);
  EXPECT_EQ(failures()[0]["payload"].value("status", 0), 412) << failures()[0].dump();
}

// A series moved to another calendar, its master renamed before the next pass: every row the server acknowledged at
// the new place is clean, so another client's later change to the moved occurrence is shown at the next pass, and
// the user's edit of that occurrence (its location only) keeps the other client's summary.
TEST_F(CalendarSignIn, AMovedSeriesTakesAnotherClientsChangeToAnOccurrenceAndTheUsersNextEditKeepsIt) {
  ASSERT_TRUE(mkcalendar("work", "Work", {"VEVENT", "VTODO"}));
  ASSERT_EQ(put("home", "weekly.ics", signin_series_text("weekly", "Weekly", "Weekly (later)")), "201");
  sign_in();
  const std::string work = calendar_named("Work").value("id", "");
  ASSERT_FALSE(work.empty()) << calendars().dump();
  ASSERT_EQ(call(*sandbox, "set_calendar_sync", {{"calendarId", work}, {"sync", true}}).code, 0);
  ASSERT_EQ(sync().code, 0) << log_text();
  const std::string master = q("SELECT id FROM events WHERE uid = 'weekly' AND recurrence_id IS NULL");
  const std::string occurrence = q("SELECT id FROM events WHERE uid = 'weekly' AND recurrence_id IS NOT NULL");
  ASSERT_FALSE(occurrence.empty());

  auto moved = call(*sandbox, "move_event", {{"request", {{"event_id", master}, {"target_calendar_id", work}}}});
  ASSERT_EQ(moved.code, 0) << moved.value.dump() << log_text();
  ASSERT_NE(server_copy("work", "weekly.ics"), "");
  const Json shown_master = call(*sandbox, "get_event", {{"eventId", master}}).value;
  const Json renamed{{"event_id", master}, {"summary", "Weekly (renamed)"}, {"dtstart", shown_master["dtstart"]},
                     {"dtend", shown_master["dtend"]}, {"all_day", false}, {"alarms", Json::array()},
                     {"attendees", Json::array()}};
  ASSERT_EQ(call(*sandbox, "update_event", {{"accountId", account_id}, {"request", renamed}}).code, 0) << log_text();
  ASSERT_TRUE(server_copy_holds("work", "weekly.ics", "SUMMARY:Weekly (renamed)")) << log_text();
  ASSERT_EQ(sync().code, 0) << log_text();
  EXPECT_EQ(q("SELECT dirty FROM events WHERE id = '" + occurrence + "'"), "0");

  // Another client renames the moved occurrence.
  std::string theirs = server_copy("work", "weekly.ics");
  const auto at = theirs.find("SUMMARY:Weekly (later)");
  ASSERT_NE(at, std::string::npos) << theirs;
  theirs.replace(at, std::string("SUMMARY:Weekly (later)").size(), "SUMMARY:Weekly (theirs)");
  const std::string replaced = put("work", "weekly.ics", theirs);
  ASSERT_TRUE(replaced == "201" || replaced == "204") << replaced;
  ASSERT_EQ(sync().code, 0) << log_text();
  const Json shown = call(*sandbox, "get_event", {{"eventId", occurrence}}).value;
  EXPECT_EQ(shown.value("summary", ""), "Weekly (theirs)") << shown.dump();

  // The user's edit of that occurrence's location only.
  const Json located{{"event_id", master}, {"recurrence_id", shown["recurrence_id"]}, {"summary", shown["summary"]},
                     {"dtstart", shown["dtstart"]}, {"dtend", shown["dtend"]}, {"all_day", false},
                     {"location", "Room 9"}};
  auto edited = call(*sandbox, "update_event_exception_cmd", {{"accountId", account_id}, {"request", located}});
  ASSERT_EQ(edited.code, 0) << edited.value.dump() << log_text();
  ASSERT_TRUE(server_copy_holds("work", "weekly.ics", "LOCATION:Room 9")) << server_copy("work", "weekly.ics") << log_text();
  const std::string kept = server_copy("work", "weekly.ics");
  EXPECT_NE(kept.find("SUMMARY:Weekly (theirs)"), std::string::npos) << kept;
  EXPECT_EQ(kept.find("SUMMARY:Weekly (later)"), std::string::npos) << kept;
  EXPECT_NE(kept.find("SUMMARY:Weekly (renamed)"), std::string::npos) << kept;
}

// Every calendar of the account deleted on the server by another client, while the user writes a to-do into one:
// the home's empty listing removes them at the next pass, except the one that still holds the
// to-do, which never reached the server. That to-do stays listed and is reported, and the calendar takes no new
// writes and is no default.
TEST_F(CalendarSignIn, CalendarsDeletedOnTheServerGoAndAnUnsentTodoStaysReported) {
  sign_in();
  ASSERT_EQ(sync().code, 0) << log_text();
  auto events = std::make_unique<Process>(*sandbox, std::vector<std::string>{"events"}, "events");
  ASSERT_TRUE(wait_for_subscription(*sandbox, *events));
  const std::string chores = calendar_named("Chores").value("id", "");
  ASSERT_FALSE(chores.empty()) << calendars().dump();
  for (const std::string slug : {"home", "chores"})
    ASSERT_EQ(user->curl("-X DELETE '" + user->url(slug + "/") + "'").substr(0, 1), "2") << slug;
  const Json water{{"calendar_id", chores}, {"summary", "Water the plants"}, {"due", "2025-03-21T09:00:00"},
                   {"priority", 0}};
  auto created = call(*sandbox, "create_todo", {{"accountId", account_id}, {"request", water}});
  ASSERT_EQ(created.code, 0) << created.value.dump();
  const std::string todo = q("SELECT id FROM todos WHERE summary = 'Water the plants'");
  // Its push met the missing collection.
  ASSERT_TRUE(eventually([&] {
    const std::string status = q("SELECT COALESCE(push_status, '') FROM todos WHERE id = '" + todo + "'");
    return !status.empty() && status != "pending";
  }, 20s)) << log_text();
  ASSERT_EQ(sync().code, 0) << log_text();
  const Json listed = calendars();
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0].value("name", ""), "Chores") << listed.dump();
  EXPECT_FALSE(listed[0].value("is_default", true)) << listed.dump();
  EXPECT_EQ(summaries(todos()), (std::set<std::string>{"Water the plants"})) << todos().dump();
  EXPECT_EQ(summaries(events_of_march()), (std::set<std::string>{})) << events_of_march().dump();
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : event_lines(*events))
      if (e.value("event", "") == "db:calendar_sync_failed" && e["payload"].value("resource_id", "") == todo &&
          e["payload"].value("message", "").starts_with("error.calendar.collection_removed"))
        return true;
    return false;
  }, 10s)) << events->out();

  const Json more{{"calendar_id", chores}, {"summary", "Feed the cat"}, {"priority", 0}};
  auto refused = call(*sandbox, "create_todo", {{"accountId", account_id}, {"request", more}});
  EXPECT_NE(refused.code, 0) << refused.value.dump();
  EXPECT_EQ(refused.value.value("code", ""), "VALIDATION") << refused.value.dump();
  EXPECT_EQ(refused.value.value("message", ""), "error.calendar.collection_removed") << refused.value.dump();
  EXPECT_EQ(summaries(todos()), (std::set<std::string>{"Water the plants"}));
  // The next pass leaves it as it is, and says nothing again.
  ASSERT_EQ(sync().code, 0) << log_text();
  EXPECT_EQ(calendars().size(), 1u);
}

// Another client deletes a to-do list holding three of its to-dos while the user writes two into it: the list stays
// for the user's two alone (the three went with it on the server), each marked as not on the server and told to the
// page as the create it was, with the status the server refused it with. Nothing new goes into the list, but each of
// the two can be edited (kept here, nothing sent), moved to a live list (created there) or deleted; the list goes
// with the last of them.
TEST_F(CalendarSignIn, AListRemovedOnTheServerKeepsOnlyItsUnsentTodosAndEachCanBeEditedMovedOrDeleted) {
  ASSERT_TRUE(mkcalendar("errands", "Errands", {"VTODO"}));
  for (const std::string uid : {"sweep", "dust", "mop"})
    ASSERT_EQ(put("chores", uid + ".ics", signin_todo_text(uid, "Chore " + uid)), "201");
  sign_in();
  const std::string chores = calendar_named("Chores").value("id", "");
  const std::string errands = calendar_named("Errands").value("id", "");
  ASSERT_FALSE(chores.empty() || errands.empty()) << calendars().dump();
  for (const auto& id : {chores, errands})
    ASSERT_EQ(call(*sandbox, "set_calendar_sync", {{"calendarId", id}, {"sync", true}}).code, 0);
  ASSERT_EQ(sync().code, 0) << log_text();
  ASSERT_EQ(summaries(todos()), (std::set<std::string>{"Buy milk", "Chore sweep", "Chore dust", "Chore mop"}))
      << todos().dump();
  auto events = std::make_unique<Process>(*sandbox, std::vector<std::string>{"events"}, "events");
  ASSERT_TRUE(wait_for_subscription(*sandbox, *events));

  ASSERT_EQ(user->curl("-X DELETE '" + user->url("chores/") + "'").substr(0, 1), "2");
  std::map<std::string, std::string> unsent;  // summary -> id
  for (const std::string summary : {"Water the plants", "Feed the fish"}) {
    const Json request{{"calendar_id", chores}, {"summary", summary}, {"due", "2025-03-21T09:00:00"}, {"priority", 0}};
    auto created = call(*sandbox, "create_todo", {{"accountId", account_id}, {"request", request}});
    ASSERT_EQ(created.code, 0) << created.value.dump();
    unsent[summary] = q("SELECT id FROM todos WHERE summary = '" + summary + "'");
    // Its push met the missing collection.
    ASSERT_TRUE(eventually([&] {
      const std::string status = q("SELECT COALESCE(push_status, '') FROM todos WHERE id = '" + unsent[summary] + "'");
      return !status.empty() && status != "pending";
    }, 20s)) << log_text();
  }
  const std::string refused = q("SELECT COALESCE(push_refused_status, 0) FROM todos WHERE id = '" +
                                unsent["Water the plants"] + "'");
  std::map<std::string, Json> refusal;  // id -> the status its version was refused with
  for (const auto& [summary, id] : unsent) refusal[id] = refusal_of("todos", id);

  ASSERT_EQ(sync().code, 0) << log_text();
  const Json kept = calendar_named("Chores");
  EXPECT_EQ(kept.value("access_level", ""), "removed") << kept.dump();
  std::set<std::string> in_chores;
  for (const auto& t : todos()) {
    if (t.value("calendar_id", "") != chores) continue;
    in_chores.insert(t.value("summary", ""));
    EXPECT_EQ(t["push_status"], (Json{{"state", "collection_removed"}, {"status", refusal[t.value("id", "")]}, {"out_of_date", false}}))
        << t.dump();
  }
  EXPECT_EQ(in_chores, (std::set<std::string>{"Water the plants", "Feed the fish"})) << todos().dump();
  const auto told = [&](const std::string& id) {
    std::vector<Json> out;
    for (const auto& e : event_lines(*events))
      if (e.value("event", "") == "db:calendar_sync_failed" && e["payload"].value("resource_id", "") == id &&
          e["payload"].value("message", "").starts_with("error.calendar.collection_removed"))
        out.push_back(e["payload"]);
    return out;
  };
  ASSERT_TRUE(eventually([&] { return !told(unsent["Water the plants"]).empty(); }, 10s)) << events->out();
  const Json report = told(unsent["Water the plants"]).front();
  EXPECT_EQ(report.value("op", ""), "create") << report.dump();
  EXPECT_EQ(std::to_string(report.value("status", -1)), refused) << report.dump();
  EXPECT_GE(report.value("status", 0), 400) << report.dump();

  // No new item goes into it.
  const Json more{{"calendar_id", chores}, {"summary", "Feed the cat"}, {"priority", 0}};
  auto refused_create = call(*sandbox, "create_todo", {{"accountId", account_id}, {"request", more}});
  EXPECT_EQ(refused_create.value.value("message", ""), "error.calendar.collection_removed") << refused_create.value.dump();

  // An edit is kept here and sent nowhere: the list is still gone on the server.
  const Json edit{{"todo_id", unsent["Water the plants"]}, {"summary", "Water the ferns"}, {"priority", 0}};
  auto edited = call(*sandbox, "update_todo_cmd", {{"accountId", account_id}, {"request", edit}});
  ASSERT_EQ(edited.code, 0) << edited.value.dump();
  ASSERT_TRUE(eventually([&] { return told(unsent["Water the plants"]).size() >= 2; }, 10s)) << events->out();
  EXPECT_EQ(q("SELECT summary || ' ' || push_status FROM todos WHERE id = '" + unsent["Water the plants"] + "'"),
            "Water the ferns collection_removed");
  EXPECT_EQ(user->curl("-X PROPFIND -H 'Depth: 0' '" + user->url("chores/") + "'"), "404");

  // Moved out, it is created in the live list with the edit.
  const std::string uid = q("SELECT uid FROM todos WHERE id = '" + unsent["Water the plants"] + "'");
  auto moved = call(*sandbox, "move_todo",
                    {{"request", {{"todo_id", unsent["Water the plants"]}, {"target_calendar_id", errands}}}});
  ASSERT_EQ(moved.code, 0) << moved.value.dump() << log_text();
  EXPECT_NE(server_copy("errands", uid + ".ics").find("SUMMARY:Water the ferns"), std::string::npos);
  EXPECT_EQ(q("SELECT calendar_id || ' ' || dirty FROM todos WHERE id = '" + unsent["Water the plants"] + "'"),
            errands + " 0");
  EXPECT_FALSE(calendar_named("Chores").is_null()) << "the list went while it held another unsent to-do";

  // Deleted, the last one goes here, and the list with it.
  auto deleted = call(*sandbox, "delete_todo_cmd", {{"accountId", account_id}, {"todoId", unsent["Feed the fish"]}});
  ASSERT_EQ(deleted.code, 0) << deleted.value.dump();
  EXPECT_TRUE(calendar_named("Chores").is_null()) << calendars().dump();
  EXPECT_EQ(summaries(todos()), (std::set<std::string>{"Buy milk", "Water the ferns"})) << todos().dump();
  ASSERT_EQ(sync().code, 0) << log_text();
  EXPECT_TRUE(calendar_named("Chores").is_null());
  EXPECT_EQ(summaries(todos()), (std::set<std::string>{"Buy milk", "Water the ferns"})) << todos().dump();
}

// The same for events: a calendar another client deletes while it holds two of the user's unsent events keeps them
// alone; an edit is kept here and sent nowhere, a move creates the event in a live calendar, and a delete drops the
// last one here, and the calendar with it.
TEST_F(CalendarSignIn, ACalendarRemovedOnTheServerKeepsOnlyItsUnsentEventsAndEachCanBeEditedMovedOrDeleted) {
  ASSERT_TRUE(mkcalendar("team", "Team", {"VEVENT"}));
  sign_in();
  ASSERT_EQ(put("team", "offsite.ics", signin_event_text("offsite", "Offsite", "20250311T090000Z")), "201");
  const std::string team = calendar_named("Team").value("id", "");
  const std::string home = calendar_named("Home").value("id", "");
  ASSERT_FALSE(team.empty() || home.empty()) << calendars().dump();
  ASSERT_EQ(call(*sandbox, "set_calendar_sync", {{"calendarId", team}, {"sync", true}}).code, 0);
  ASSERT_EQ(sync().code, 0) << log_text();
  ASSERT_EQ(summaries(events_of_march()), (std::set<std::string>{"Standup", "Review", "Offsite"}));

  ASSERT_EQ(user->curl("-X DELETE '" + user->url("team/") + "'").substr(0, 1), "2");
  std::map<std::string, std::string> unsent;  // summary -> id
  for (const std::string summary : {"Planning", "Retro"}) {
    const Json request{{"calendar_id", team}, {"summary", summary}, {"dtstart", "2025-03-13T09:00:00Z"},
                       {"dtend", "2025-03-13T10:00:00Z"}, {"all_day", false}, {"alarms", Json::array()},
                       {"attendees", Json::array()}};
    auto created = call(*sandbox, "create_event", {{"accountId", account_id}, {"request", request}});
    ASSERT_EQ(created.code, 0) << created.value.dump();
    unsent[summary] = q("SELECT id FROM events WHERE summary = '" + summary + "'");
    ASSERT_TRUE(eventually([&] {
      const std::string status = q("SELECT COALESCE(push_status, '') FROM events WHERE id = '" + unsent[summary] + "'");
      return !status.empty() && status != "pending";
    }, 20s)) << log_text();
  }
  std::map<std::string, Json> refusal;  // id -> the status its version was refused with
  for (const auto& [summary, id] : unsent) refusal[id] = refusal_of("events", id);
  ASSERT_EQ(sync().code, 0) << log_text();
  EXPECT_EQ(calendar_named("Team").value("access_level", ""), "removed") << calendars().dump();
  EXPECT_EQ(summaries(events_of_march()), (std::set<std::string>{"Standup", "Review", "Planning", "Retro"}))
      << events_of_march().dump();
  for (const auto& e : events_of_march()) {
    if (e.value("calendar_id", "") == team) {
      EXPECT_EQ(e["push_status"], (Json{{"state", "collection_removed"}, {"status", refusal[e.value("id", "")]}, {"out_of_date", false}}))
          << e.dump();
    }
  }

  const Json retitled{{"event_id", unsent["Planning"]}, {"summary", "Planning (moved)"},
                      {"dtstart", "2025-03-13T09:00:00Z"}, {"dtend", "2025-03-13T10:00:00Z"}, {"all_day", false},
                      {"alarms", Json::array()}, {"attendees", Json::array()}};
  auto edited = call(*sandbox, "update_event", {{"accountId", account_id}, {"request", retitled}});
  ASSERT_EQ(edited.code, 0) << edited.value.dump();
  ASSERT_TRUE(eventually([&] {
    return q("SELECT push_status FROM events WHERE id = '" + unsent["Planning"] + "'") == "collection_removed";
  }, 10s));
  EXPECT_EQ(user->curl("-X PROPFIND -H 'Depth: 0' '" + user->url("team/") + "'"), "404");

  const std::string uid = q("SELECT uid FROM events WHERE id = '" + unsent["Planning"] + "'");
  auto moved = call(*sandbox, "move_event", {{"request", {{"event_id", unsent["Planning"]}, {"target_calendar_id", home}}}});
  ASSERT_EQ(moved.code, 0) << moved.value.dump() << log_text();
  EXPECT_NE(server_copy("home", uid + ".ics").find("SUMMARY:Planning (moved)"), std::string::npos);
  EXPECT_FALSE(calendar_named("Team").is_null());

  auto deleted = call(*sandbox, "delete_event_cmd", {{"accountId", account_id}, {"eventId", unsent["Retro"]}});
  ASSERT_EQ(deleted.code, 0) << deleted.value.dump();
  EXPECT_TRUE(calendar_named("Team").is_null()) << calendars().dump();
  ASSERT_EQ(sync().code, 0) << log_text();
  EXPECT_EQ(summaries(events_of_march()), (std::set<std::string>{"Standup", "Review", "Planning (moved)"}))
      << events_of_march().dump();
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

// The calendar and contact commands asked about ids that name nothing (of a real account, whose calendar holds
// events), and with a record that misses a key: an unknown id is NOT_FOUND, the missing key is refused with the
// framework's argument text, and no answer carries the database's or the JSON library's own words.
TEST_F(CalendarSignIn, UnknownIdsAreNotFoundAndNoStoreTextReachesThePage) {
  sign_in();
  ASSERT_EQ(sync().code, 0) << log_text();
  const std::string home = calendar_named("Home").value("id", "");
  const std::string a = account_id;
  const std::string file = (dir.path() / "note.txt").string();
  std::ofstream(file) << "note";
  const Json event_fields{{"summary", "S"}, {"dtstart", "2025-03-10T09:00:00Z"}, {"dtend", "2025-03-10T10:00:00Z"},
                          {"all_day", false}, {"alarms", Json::array()}, {"attendees", Json::array()}};
  auto with = [](Json base, const Json& more) {
    for (auto it = more.begin(); it != more.end(); ++it) base[it.key()] = it.value();
    return base;
  };
  struct Case {
    std::string command;
    Json args;
    std::string code = "NOT_FOUND";
  };
  // Deletes of what is already gone succeed, hiding an unknown calendar changes nothing and succeeds, the
  // attachments of an unknown event are an empty list and an unknown contact's photo none: those are not here.
  const std::vector<Case> unknown_ids = {
      {"get_event", {{"eventId", "no-such-event"}}},
      {"update_event", {{"accountId", a}, {"request", with(event_fields, {{"event_id", "no-such-event"}})}}},
      {"create_event", {{"accountId", a}, {"request", with(event_fields, {{"calendar_id", "no-such-calendar"}})}}},
      {"add_event_attachment", {{"accountId", a}, {"eventId", "no-such-event"}, {"filePath", file}}},
      {"remove_event_attachment", {{"accountId", a}, {"eventId", "no-such-event"}, {"managedId", "m"}}},
      {"download_event_attachment",
       {{"accountId", a}, {"attachmentId", "no-such-attachment"}, {"targetPath", (dir.path() / "out").string()}}},
      {"find_exception_event_cmd", {{"masterId", "no-such-event"}, {"recurrenceId", "2025-03-10T09:00:00"}}},
      {"update_event_exception_cmd",
       {{"accountId", a},
        {"request", with(event_fields, {{"event_id", "no-such-event"}, {"recurrence_id", "2025-03-10T09:00:00"}})}}},
      {"split_recurring_event_cmd",
       {{"accountId", a},
        {"request", with(event_fields, {{"event_id", "no-such-event"}, {"split_at", "2025-03-10T09:00:00"}})}}},
      {"delete_event_occurrence_cmd",
       {{"accountId", a}, {"request", {{"event_id", "no-such-event"}, {"recurrence_id", "2025-03-10T09:00:00"}}}}},
      {"truncate_recurring_event_future_cmd",
       {{"accountId", a}, {"request", {{"event_id", "no-such-event"}, {"split_at", "2025-03-10T09:00:00"}}}}},
      {"cleanup_orphan_event_exceptions_cmd", {{"accountId", a}, {"request", {{"event_id", "no-such-event"}}}}},
      {"move_event", {{"request", {{"event_id", "no-such-event"}, {"target_calendar_id", home}}}}},
      {"move_todo", {{"request", {{"todo_id", "no-such-todo"}, {"target_calendar_id", home}}}}},
      {"set_calendar_sync", {{"calendarId", "no-such-calendar"}, {"sync", true}}},
      {"update_calendar", {{"request", {{"id", "no-such-calendar"}, {"name", "N"}}}}},
      {"delete_calendar", {{"calendarId", "no-such-calendar"}}},
      {"create_todo", {{"accountId", a}, {"request", {{"calendar_id", "no-such-calendar"}, {"summary", "T"}, {"priority", 0}}}}},
      {"update_todo_cmd", {{"accountId", a}, {"request", {{"todo_id", "no-such-todo"}, {"summary", "T"}, {"priority", 0}}}}},
      {"update_todo_status", {{"todoId", "no-such-todo"}, {"completed", true}}},
      {"update_todo_priority", {{"todoId", "no-such-todo"}, {"priority", 1}}},
      {"respond_calendar_share_invitation", {{"accountId", "no-such-account"}, {"notiUrl", "x"}, {"accept", false}}},
      {"list_calendar_share_invitees", {{"accountId", "no-such-account"}, {"folderUrl", "/x/"}}},
      {"get_contact_cmd", {{"contactId", "no-such-contact"}}},
      {"update_contact_cmd", {{"accountId", a}, {"contactId", "no-such-contact"}, {"request", {{"display_name", "N"}}}}},
      {"create_contact_cmd",
       {{"accountId", a}, {"request", {{"address_book_id", "no-such-book"}, {"display_name", "N"}, {"fields", Json::array()}}}}},
      {"set_address_book_sync_cmd", {{"bookId", "no-such-book"}, {"enabled", true}}},
      {"import_contacts_from_vcf_cmd", {{"accountId", a}, {"addressBookId", "no-such-book"}, {"filePath", file}}},
      // Labels belong to Google accounts: refused before any id is looked at.
      {"set_contact_labels_cmd", {{"accountId", a}, {"contactId", "no-such-contact"}, {"labelIds", Json::array()}},
       "VALIDATION"},
      {"update_attendee_partstat", {{"request", {{"account_id", a}, {"event_id", "no-such-event"}, {"scope", "all"}, {"partstat", "ACCEPTED"}}}}},
      {"sync_calendars", {{"accountId", "no-such-account"}}},
      {"caldav_fetch_free_busy",
       {{"request", {{"account_id", "no-such-account"}, {"emails", {"bob@example.org"}},
                     {"range_start", "2025-03-10T00:00:00Z"}, {"range_end", "2025-03-11T00:00:00Z"}}}}},
      {"dismiss_calendar_alert",
       {{"accountId", a}, {"eventUid", "no-such-uid"}, {"instanceBegin", "2025-03-10T09:00:00Z"},
        {"alarmTime", "2025-03-10T08:45:00Z"}}},
      {"snooze_calendar_alert",
       {{"accountId", a}, {"eventUid", "no-such-uid"}, {"eventId", "no-such-event"},
        {"instanceBegin", "2025-03-10T09:00:00Z"}, {"alarmTime", "2025-03-10T08:45:00Z"}, {"snoozeMinutes", 5},
        {"beginTime", "2025-03-10T09:00:00Z"}, {"allDay", false}}},
      {"dismiss_todo_alert", {{"accountId", a}, {"todoUid", "no-such-uid"}, {"alarmTime", "2025-03-10T08:45:00Z"}}},
      {"snooze_todo_alert",
       {{"accountId", a}, {"todoUid", "no-such-uid"}, {"todoId", "no-such-todo"}, {"alarmTime", "2025-03-10T08:45:00Z"},
        {"snoozeUntil", "2025-03-10T09:00:00Z"}}},
  };
  // Words of the store and of the JSON library, never of this program's answers.
  const std::vector<std::string> foreign = {"error returned from database", "error communicating with database",
                                            "no rows returned", "constraint", "sqlite", "SQLITE", "[json.exception",
                                            "SELECT ", "UPDATE ", "INSERT ", "DELETE FROM"};
  auto carries_foreign = [&](const std::string& text) {
    for (const auto& f : foreign)
      if (text.find(f) != std::string::npos) return f;
    return std::string();
  };
  for (const auto& c : unknown_ids) {
    SCOPED_TRACE(c.command);
    auto answer = call_text(*sandbox, c.command, c.args);
    EXPECT_NE(answer.code, 0) << answer.text;
    const Json error = Json::parse(answer.text, nullptr, false);
    EXPECT_EQ(error.is_object() ? error.value("code", "") : answer.text, c.code) << answer.text;
    EXPECT_EQ(carries_foreign(answer.text), "") << answer.text;
  }
  // The same ids a megabyte long, over the socket itself: the same refusal, and an answer that does not echo them.
  const std::string long_tail(1 << 20, 'x');
  std::function<Json(const Json&)> lengthened = [&](const Json& v) -> Json {
    if (v.is_string()) {
      const std::string text = v.get<std::string>();
      return text.starts_with("no-such-") ? Json(text + long_tail) : v;
    }
    if (!v.is_object() && !v.is_array()) return v;
    Json out = v;
    for (auto it = out.begin(); it != out.end(); ++it) *it = lengthened(*it);
    return out;
  };
  for (const auto& c : unknown_ids) {
    SCOPED_TRACE(c.command + " with a long id");
    auto client = platform::ipc::IpcClient::connect(sandbox->socket());
    ASSERT_TRUE(client) << "the program went away";
    ASSERT_TRUE(client->send(Json{{"id", 1}, {"cmd", c.command}, {"args", lengthened(c.args)}}.dump() + "\n"));
    auto line = client->read_line();
    ASSERT_TRUE(line) << line.error();
    EXPECT_LT(line->size(), 1024u) << line->substr(0, 600);
    const Json answer = Json::parse(*line, nullptr, false);
    ASSERT_TRUE(answer.contains("err")) << line->substr(0, 600);
    const Json& error = answer["err"];
    EXPECT_EQ(error.is_object() ? error.value("code", "") : error.dump(), c.code) << line->substr(0, 600);
    if (error.is_object() && error.contains("detail")) {
      EXPECT_LE(error["detail"].get<std::string>().size(), 256u);
    }
  }
  // Values a page can send that the store cannot take: refused, in the program's words.
  std::string event_id;
  for (const auto& e : events_of_march())
    if (e.value("summary", "") == "Standup") event_id = e.value("id", "");
  ASSERT_FALSE(event_id.empty());
  const std::vector<Case> bad_values = {
      {"move_event", {{"request", {{"event_id", event_id}, {"target_calendar_id", "no-such-calendar"}}}}},
      {"create_event", {{"accountId", a}, {"request", with(event_fields, {{"calendar_id", home}, {"dtstart", "not a time"}})}},
       "VALIDATION"},
      // A real event asked for under an account that is not its own.
      {"add_event_attachment", {{"accountId", "no-such-account"}, {"eventId", event_id}, {"filePath", file}}},
      // Empty ids name nothing the page could mean.
      {"get_event", {{"eventId", ""}}, "VALIDATION"},
      {"delete_event_cmd", {{"accountId", a}, {"eventId", ""}}, "VALIDATION"},
      {"remove_event_attachment", {{"accountId", a}, {"eventId", ""}, {"managedId", "m"}}, "VALIDATION"},
      {"remove_event_attachment", {{"accountId", a}, {"eventId", event_id}, {"managedId", ""}}, "VALIDATION"},
  };
  for (const auto& c : bad_values) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    auto answer = call_text(*sandbox, c.command, c.args);
    EXPECT_NE(answer.code, 0) << answer.text;
    const Json error = Json::parse(answer.text, nullptr, false);
    EXPECT_EQ(error.is_object() ? error.value("code", "") : answer.text, c.code) << answer.text;
    EXPECT_EQ(carries_foreign(answer.text), "") << answer.text;
  }
  // A record without one of its keys: the framework's text, naming the argument, the command and the key.
  Json no_attendees = with(event_fields, {{"calendar_id", home}});
  no_attendees.erase("attendees");
  const std::vector<std::pair<Case, std::string>> bad_records = {
      {{"create_event", {{"accountId", a}, {"request", no_attendees}}},
       "invalid args `request` for command `create_event`: missing field `attendees`"},
      {{"create_todo", {{"accountId", a}, {"request", {{"summary", "T"}}}}},
       "invalid args `request` for command `create_todo`: missing field `calendar_id`"},
      {{"move_event", {{"request", {{"event_id", "e"}}}}},
       "invalid args `request` for command `move_event`: missing field `target_calendar_id`"},
      {{"create_contact_cmd", {{"accountId", a}, {"request", {{"display_name", "N"}}}}},
       "invalid args `request` for command `create_contact_cmd`: missing field `address_book_id`"},
  };
  for (const auto& [c, text] : bad_records) {
    SCOPED_TRACE(c.command);
    auto answer = call(*sandbox, c.command, c.args);
    EXPECT_NE(answer.code, 0);
    EXPECT_EQ(answer.value, Json(text)) << answer.value.dump();
  }
  EXPECT_TRUE(instance_alive());
}

}  // namespace
}  // namespace brimlet::testing
