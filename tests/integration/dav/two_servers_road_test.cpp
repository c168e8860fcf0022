// A user's calendar and contacts road over the socket, once against each of two real DAV servers (Radicale, and
// Xandikos behind nginx): `login` against the fake backend, whose app configuration names the server; discovery,
// the first pull of what another client keeps there, the program's own creations, edits and deletions, the other
// client's edit and deletion arriving with the next pass, and a pass with nothing new. What the program writes (a
// zoned event, a series with an occurrence moved into a second zone, an all-day event, todos, edits of the other
// client's resources that define a zone of their own) is read back from the server as another client would (curl)
// and by a strict second reader.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/app_database.h"
#include "support/app_sandbox.h"
#include "support/fake_zeph.h"
#include "support/ical_strict_check.h"
#include "support/password_sign_in.h"
#include "support/peers.h"
#include "support/peers_dav_user.h"
#include "unit/db/db_test_support.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kRoadMachine = "dav-road-machine";
constexpr const char* kRoadPassword = "mailpw";

struct DavServer {
  const char* name;
  const char* env_file;  // in the peers' folder
};

void PrintTo(const DavServer& server, std::ostream* out) { *out << server.name; }

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::string other_event(const std::string& uid, const std::string& summary, const std::string& start,
                        const std::string& zone_block = "", const std::string& tzid = "") {
  const std::string zoned = tzid.empty() ? ":" + start + "Z" : ";TZID=" + tzid + ":" + start;
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//Client//EN\r\n" + zone_block + "BEGIN:VEVENT\r\nUID:" +
         uid + "\r\nDTSTAMP:20250101T000000Z\r\nDTSTART" + zoned + "\r\nDURATION:PT1H\r\nSUMMARY:" + summary +
         "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}
std::string other_card(const std::string& uid, const std::string& name) {
  return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nFN:" + name + "\r\nN:" + name +
         ";;;;\r\nEMAIL;TYPE=INTERNET:" + uid + "@x.test\r\nEND:VCARD\r\n";
}

// A zone the other client defines itself, under a name no zone database has, with a marker of its own: a copy of
// it that is not the server's shows.
const std::string kOfficeZone =
    "BEGIN:VTIMEZONE\r\nTZID:Office Time\r\nX-OTHER-CLIENT:kept\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
    "TZOFFSETFROM:+0900\r\nTZOFFSETTO:+0900\r\nTZNAME:OT\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";

class DavRoad : public ::testing::TestWithParam<DavServer> {
 protected:
  void SetUp() override {
    auto found = mail_peers();
    if (!found) GTEST_SKIP() << "needs the mail_peers fixture";
    peers = *found;
    dav = read_env_file(peers.dir + "/" + GetParam().env_file);
    if (dav.empty()) GTEST_SKIP() << "no " << GetParam().name << " peer";
    user = std::make_unique<PeersDavUser>(peers, dav, "dav-road", kRoadPassword);
    email = user->email();
    // Collections of the test's own: on a server of one principal, earlier tests' collections sit beside them.
    slug = "road-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : slug)
      if (c == '/') c = '-';
    sandbox = std::make_unique<Sandbox>(password_sign_in_sandbox(fake, peers, "brimlet-dav-road", kRoadMachine));
    instance = start(*sandbox, "instance");
  }

  std::string curl(const std::string& args, const std::string& body_file = "/dev/null") const {
    return user->curl(args, body_file);
  }
  std::string put(const std::string& url, const std::string& type, const std::string& text) const {
    const std::string file = (dir.path() / "put.body").string();
    std::ofstream(file, std::ios::binary) << text;
    return curl("-X PUT -H 'Content-Type: " + type + "' --data-binary @'" + file + "' '" + url + "'");
  }
  std::string get(const std::string& url) const {
    const std::string out = (dir.path() / "get.body").string();
    std::filesystem::remove(out);
    if (curl("'" + url + "'", out) != "200") return "";
    return read_file(out);
  }
  // The members' names of a collection, from a depth-1 PROPFIND.
  std::vector<std::string> members(const std::string& collection) const {
    const std::string out = (dir.path() / "propfind.xml").string();
    EXPECT_EQ(curl("-X PROPFIND -H 'Depth: 1' '" + collection + "'", out), "207");
    const std::string text = read_file(out);
    std::vector<std::string> names;
    const std::regex href("<[A-Za-z0-9]*:?href>[^<]*/([^/<]+\\.(ics|vcf))</[A-Za-z0-9]*:?href>");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), href); it != std::sregex_iterator(); ++it)
      names.push_back((*it)[1]);
    return names;
  }
  // The server's copy of each member that holds `needle`.
  std::vector<std::string> copies_holding(const std::string& collection, const std::string& needle) const {
    std::vector<std::string> out;
    for (const auto& name : members(collection)) {
      const std::string text = get(collection + name);
      if (text.find(needle) != std::string::npos) out.push_back(text);
    }
    return out;
  }
  // The privileges the server grants on a collection, as it names them.
  std::string privileges_of(const std::string& collection) const {
    const std::string out = (dir.path() / "privileges.xml").string();
    const std::string body = "<d:propfind xmlns:d=\"DAV:\"><d:prop><d:current-user-privilege-set/></d:prop></d:propfind>";
    EXPECT_EQ(curl("-X PROPFIND -H 'Depth: 0' -H 'Content-Type: application/xml' --data '" + body + "' '" + collection + "'",
                   out),
              "207");
    std::string names;
    const std::string text = read_file(out);
    const std::regex privilege("<[A-Za-z0-9]*:?privilege>\\s*<[A-Za-z0-9]*:?([a-z-]+)\\s*/>");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), privilege); it != std::sregex_iterator(); ++it)
      names += (names.empty() ? "" : " ") + (*it)[1].str();
    return names;
  }

  void sign_in() {
    const int port = std::stoi(dav.at("DAV_PORT"));
    Json entry = {{"appconfig_id", 7},
                  {"AppServiceHosts", "127.0.0.1"},
                  {"AppServicePort", peers.imaps_port},
                  {"AppCalDAVConfiguration", {{"ServerAddress", "127.0.0.1"}, {"ServerPort", port}}},
                  {"AppCardDAVConfiguration", {{"ServerAddress", "127.0.0.1"}, {"ServerPort", port}}}};
    fake.set_appconfig(email, Json::array({entry}));
    auto answer = call(*sandbox, "login", {{"request", {{"email", email}, {"password", kRoadPassword}}}});
    ASSERT_EQ(answer.code, 0) << answer.value.dump();
    account_id = answer.value["account_id"];
  }
  std::string scalar_of(const std::string& sql) const {
    auto conn = open_app_db(*sandbox, 5000ms);
    return scalar(conn, sql);
  }
  // The id, ETag and stamp of every row of `table` whose `column` is `value`, in id order: a pass that rewrote a
  // row shows.
  std::string row_stamps(const std::string& table, const std::string& column, const std::string& value) const {
    return scalar_of("SELECT group_concat(id || ' ' || COALESCE(etag, '') || ' ' || updated_at, ',') FROM (SELECT * FROM " +
                     table + " WHERE " + column + " = '" + value + "' ORDER BY id)");
  }
  std::string log_text() const { return read_file(sandbox->log_file()); }
  // The requests the server's front logged for this test's user, "METHOD depth path" each, from the `from`-th on;
  // none on a server without such a log.
  std::vector<std::string> logged_requests(std::size_t from = 0) const {
    const auto log = dav.find("DAV_ACCESS_LOG");
    if (log == dav.end()) return {};
    std::istringstream lines(read_file(log->second));
    std::vector<std::string> out;
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with(email + " ")) continue;
      out.push_back(line.substr(email.size() + 1));
    }
    if (from >= out.size()) return {};
    std::vector<std::string> rest(out.begin() + static_cast<std::ptrdiff_t>(from), out.end());
    std::sort(rest.begin(), rest.end());
    return rest;
  }
  // What an unchanged pass asks where the server logs it: each home's listing and each synced collection's version.
  std::vector<std::string> checks_of(const std::string& home, const Json& collections) const {
    std::vector<std::string> out{"PROPFIND 1 " + home};
    if (collections.is_array())
      for (const auto& c : collections)
        if (c.value("is_sync", false)) out.push_back("PROPFIND 0 " + c.value("url", ""));
    std::sort(out.begin(), out.end());
    return out;
  }

  MailPeers peers;
  std::map<std::string, std::string> dav;
  std::unique_ptr<PeersDavUser> user;
  FakeZeph fake;
  brimlet::test::TempDir dir;
  std::unique_ptr<Sandbox> sandbox;
  std::unique_ptr<Process> instance;
  std::string email, slug, account_id;
};

class CalendarRoad : public DavRoad {
 protected:
  Json calendar_named(const std::string& name) const {
    const Json listed = call(*sandbox, "list_calendars", {{"accountId", account_id}}).value;
    if (listed.is_array())
      for (const auto& c : listed)
        if (c.is_object() && c.value("name", "") == name) return c;
    return nullptr;
  }
  Called sync() const { return call(*sandbox, "sync_calendars", {{"accountId", account_id}}); }
  // The events of March 2025 in the test's calendar, by summary.
  std::map<std::string, Json> events() const {
    const Json request{{"account_id", account_id}, {"start", "2025-03-01T00:00:00.000Z"}, {"end", "2025-04-01T00:00:00.000Z"}};
    const Json rows = call(*sandbox, "list_events", {{"request", request}}).value;
    std::map<std::string, Json> out;
    if (rows.is_array())
      for (const auto& r : rows)
        if (r.value("calendar_id", "") == calendar_id) out[r.value("summary", "")] = r;
    return out;
  }
  std::set<std::string> summaries() const {
    std::set<std::string> out;
    for (const auto& [summary, row] : events()) out.insert(summary);
    return out;
  }
  std::set<std::string> todo_summaries() const {
    const Json rows = call(*sandbox, "list_todos_cmd", {{"accountId", account_id}}).value;
    std::set<std::string> out;
    if (rows.is_array())
      for (const auto& t : rows)
        if (t.value("calendar_id", "") == calendar_id) out.insert(t.value("summary", ""));
    return out;
  }
  // The one copy on the server holding `needle`, read strictly: empty (and a failure) when there is none, several,
  // or the strict reader finds a fault. Radicale writes a VTIMEZONE of its own making for a zone a resource lacks,
  // so there only the kept zone of the other client's event shows a missing block; Xandikos keeps what was sent.
  std::string sound_copy(const std::string& needle) const {
    const auto copies = copies_holding(user->calendar_url(slug), needle);
    EXPECT_EQ(copies.size(), 1u) << needle;
    if (copies.size() != 1) return "";
    EXPECT_EQ(ical_strict_faults(copies[0]), "") << copies[0];
    return copies[0];
  }
  // Once the program has heard the server take its push: a pull meanwhile keeps the local edit.
  bool pushed(const std::string& event_id) const {
    return eventually([&] { return scalar_of("SELECT push_status FROM events WHERE id = '" + event_id + "'") == "ok"; }, 20s);
  }
  // The resource's VTIMEZONE blocks, in order.
  static std::string zone_blocks_of(const std::string& text) {
    std::string out;
    for (auto at = text.find("BEGIN:VTIMEZONE"); at != std::string::npos; at = text.find("BEGIN:VTIMEZONE", at + 1)) {
      const auto end = text.find("END:VTIMEZONE", at);
      if (end == std::string::npos) break;
      out += text.substr(at, end - at);
    }
    return out;
  }
  Json event_request(const std::string& summary, const std::string& start, const std::string& end) const {
    return {{"summary", summary}, {"dtstart", start}, {"dtend", end}, {"all_day", false}, {"event_timezone", "Asia/Seoul"},
            {"alarms", Json::array()}, {"attendees", Json::array()}};
  }

  std::string calendar_id;
};

TEST_P(CalendarRoad, DiscoveryPullWritesAndTheOtherClientsChanges) {
  const std::string home = user->calendar_url(slug);
  const std::string name = "Road " + slug;
  const std::string body = "<c:mkcalendar xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:set><d:prop>"
                           "<d:displayname>" + name + "</d:displayname><c:supported-calendar-component-set>"
                           "<c:comp name=\"VEVENT\"/><c:comp name=\"VTODO\"/></c:supported-calendar-component-set>"
                           "</d:prop></d:set></c:mkcalendar>";
  ASSERT_EQ(curl("-X MKCALENDAR -H 'Content-Type: application/xml' --data-binary '" + body + "' '" + home + "'"), "201");
  ASSERT_EQ(put(home + "standup.ics", "text/calendar", other_event("standup", "Standup", "20250310T090000", kOfficeZone,
                                                                   "Office Time")), "201");
  ASSERT_EQ(put(home + "review.ics", "text/calendar", other_event("review", "Review", "20250312T140000")), "201");
  ASSERT_EQ(put(home + "milk.ics", "text/calendar",
                "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//Client//EN\r\n" + kOfficeZone +
                    "BEGIN:VTODO\r\nUID:milk\r\nDTSTAMP:20250101T000000Z\r\nDUE;TZID=Office Time:20250320T090000\r\n"
                    "SUMMARY:Buy milk\r\nX-REMIND;TZID=Office Time:20250320T080000\r\nEND:VTODO\r\nEND:VCALENDAR\r\n"),
            "201");

  // Discovery: the sign-in stores the server's calendars, writable whichever way the server words the right.
  sign_in();
  ASSERT_TRUE(eventually([&] { return !calendar_named(name).is_null(); }, 30s)) << log_text();
  calendar_id = calendar_named(name).value("id", "");
  if (std::string(GetParam().name) == "Xandikos") {
    EXPECT_EQ(privileges_of(home), "all") << "the premise of the check";
  }
  EXPECT_EQ(calendar_named(name).value("access_level", ""), "owner") << calendar_named(name).dump();
  ASSERT_EQ(call(*sandbox, "set_calendar_sync", {{"calendarId", calendar_id}, {"sync", true}}).code, 0);

  // The first pull.
  ASSERT_EQ(sync().code, 0) << log_text();
  EXPECT_EQ(summaries(), (std::set<std::string>{"Standup", "Review"})) << log_text();
  EXPECT_EQ(todo_summaries(), (std::set<std::string>{"Buy milk"}));

  // The program's own event and todo, each on the server once and sound.
  auto created = call(*sandbox, "create_event", {{"accountId", account_id},
                                                 {"request", [&] {
                                                    Json r = event_request("Planning", "2025-03-14T10:00:00",
                                                                           "2025-03-14T11:00:00");
                                                    r["calendar_id"] = calendar_id;
                                                    return r;
                                                  }()}});
  ASSERT_EQ(created.code, 0) << created.value.dump() << log_text();
  ASSERT_TRUE(eventually([&] { return copies_holding(home, "SUMMARY:Planning").size() == 1; }, 20s)) << log_text();
  std::string copy = sound_copy("SUMMARY:Planning");
  EXPECT_NE(copy.find("DTSTART;TZID=Asia/Seoul:20250314T100000"), std::string::npos) << copy;
  EXPECT_EQ(count_of(copy, "BEGIN:VTIMEZONE\r\nTZID:Asia/Seoul\r\n"), 1u) << copy;
  auto todo = call(*sandbox, "create_todo", {{"accountId", account_id},
                                             {"request", {{"calendar_id", calendar_id}, {"summary", "Call the plumber"},
                                                          {"due", "2025-03-21T09:00:00"}, {"priority", 0}}}});
  ASSERT_EQ(todo.code, 0) << todo.value.dump();
  ASSERT_TRUE(eventually([&] { return copies_holding(home, "SUMMARY:Call the plumber").size() == 1; }, 20s)) << log_text();
  (void)sound_copy("SUMMARY:Call the plumber");

  // A series with an occurrence moved into a second zone, and an all-day event: each resource names only the zones
  // it uses, each defined once.
  Json series = event_request("Weekly sync", "2025-03-11T09:00:00", "2025-03-11T09:30:00");
  series["calendar_id"] = calendar_id;
  series["rrule"] = "FREQ=WEEKLY;COUNT=3";
  auto made = call(*sandbox, "create_event", {{"accountId", account_id}, {"request", series}});
  ASSERT_EQ(made.code, 0) << made.value.dump() << log_text();
  ASSERT_TRUE(eventually([&] { return events().count("Weekly sync") == 1; }, 10s));
  const std::string master = events().at("Weekly sync").value("id", "");
  ASSERT_TRUE(pushed(master));
  auto moved = call(*sandbox, "update_event_exception_cmd",
                    {{"accountId", account_id},
                     {"request", {{"event_id", master}, {"recurrence_id", "2025-03-18T09:00:00"},
                                  {"recurrence_id_tzid", "Asia/Seoul"}, {"summary", "Weekly sync (from LA)"},
                                  {"dtstart", "2025-03-17T17:00:00"}, {"dtend", "2025-03-17T17:30:00"},
                                  {"event_timezone", "America/Los_Angeles"}, {"all_day", false}}}});
  ASSERT_EQ(moved.code, 0) << moved.value.dump() << log_text();
  ASSERT_TRUE(eventually([&] { return copies_holding(home, "SUMMARY:Weekly sync (from LA)").size() == 1; }, 20s))
      << log_text();
  copy = sound_copy("SUMMARY:Weekly sync (from LA)");
  EXPECT_EQ(count_of(copy, "BEGIN:VEVENT"), 2u) << copy;
  EXPECT_EQ(count_of(copy, "DTSTART;TZID=America/Los_Angeles:20250317T170000"), 1u) << copy;
  EXPECT_EQ(count_of(copy, "BEGIN:VTIMEZONE"), 2u) << copy;
  Json offsite = {{"calendar_id", calendar_id}, {"summary", "Offsite"}, {"dtstart", "2025-03-20"}, {"dtend", "2025-03-20"},
                  {"all_day", true}, {"alarms", Json::array()}, {"attendees", Json::array()}};
  ASSERT_EQ(call(*sandbox, "create_event", {{"accountId", account_id}, {"request", offsite}}).code, 0) << log_text();
  ASSERT_TRUE(eventually([&] { return copies_holding(home, "SUMMARY:Offsite").size() == 1; }, 20s)) << log_text();
  copy = sound_copy("SUMMARY:Offsite");
  EXPECT_NE(copy.find("DTSTART;VALUE=DATE:20250320"), std::string::npos) << copy;

  // The other client's todo due in its own zone, completed by the program: still sound, its zone still its own.
  const std::string milk = scalar_of("SELECT id FROM todos WHERE calendar_id = '" + calendar_id + "' AND uid = 'milk'");
  ASSERT_EQ(call(*sandbox, "update_todo_status", {{"todoId", milk}, {"completed", true}}).code, 0) << log_text();
  ASSERT_TRUE(eventually([&] { return get(home + "milk.ics").find("STATUS:COMPLETED") != std::string::npos; }, 20s))
      << get(home + "milk.ics") << log_text();
  copy = get(home + "milk.ics");
  EXPECT_EQ(ical_strict_faults(copy), "") << copy;
  EXPECT_NE(copy.find("X-OTHER-CLIENT:kept"), std::string::npos) << copy;

  // Edits: the program's own event, and the other client's whose zone only the other client defines.
  ASSERT_TRUE(eventually([&] { return events().count("Planning") == 1; }, 10s));
  Json edit = event_request("Planning (moved)", "2025-03-14T13:00:00", "2025-03-14T14:00:00");
  edit["event_id"] = events().at("Planning").value("id", "");
  ASSERT_EQ(call(*sandbox, "update_event", {{"accountId", account_id}, {"request", edit}}).code, 0) << log_text();
  ASSERT_TRUE(eventually([&] { return copies_holding(home, "SUMMARY:Planning (moved)").size() == 1; }, 20s)) << log_text();
  copy = sound_copy("SUMMARY:Planning (moved)");
  EXPECT_EQ(count_of(copy, "BEGIN:VTIMEZONE"), 1u) << copy;
  ASSERT_TRUE(pushed(edit["event_id"].get<std::string>()));
  const Json standup = events().at("Standup");
  const std::string their_zone = zone_blocks_of(get(home + "standup.ics"));
  ASSERT_NE(their_zone.find("X-OTHER-CLIENT:kept"), std::string::npos) << their_zone;
  edit = {{"event_id", standup.value("id", "")}, {"summary", "Standup (mine)"}, {"dtstart", standup.value("dtstart", "")},
          {"dtend", standup.value("dtend", "")}, {"all_day", false}, {"alarms", Json::array()}, {"attendees", Json::array()}};
  if (standup.contains("event_timezone")) edit["event_timezone"] = standup["event_timezone"];
  ASSERT_EQ(call(*sandbox, "update_event", {{"accountId", account_id}, {"request", edit}}).code, 0) << log_text();
  ASSERT_TRUE(eventually([&] { return get(home + "standup.ics").find("SUMMARY:Standup (mine)") != std::string::npos; }, 20s))
      << get(home + "standup.ics") << log_text();
  copy = get(home + "standup.ics");
  EXPECT_EQ(ical_strict_faults(copy), "") << copy;
  EXPECT_EQ(zone_blocks_of(copy), their_zone) << "the zone the server held, neither replaced nor doubled: " << copy;
  ASSERT_TRUE(pushed(standup.value("id", "")));

  // The program's deletion.
  ASSERT_EQ(call(*sandbox, "delete_event_cmd", {{"accountId", account_id}, {"eventId", events().at("Planning (moved)").value("id", "")}})
                .code,
            0);
  ASSERT_TRUE(eventually([&] { return copies_holding(home, "SUMMARY:Planning").empty(); }, 20s)) << log_text();

  // A pass after the pushes finds the server holding what the program sent: its edits are settled, so the other
  // client's later changes are taken over them.
  ASSERT_EQ(sync().code, 0) << log_text();
  EXPECT_EQ(scalar_of("SELECT COUNT(*) FROM events WHERE calendar_id = '" + calendar_id + "' AND dirty = 1"), "0");
  // The other client's event came back through the server in its own zone, at the wall time it was written.
  EXPECT_EQ(scalar_of("SELECT summary || ' ' || dtstart || ' ' || event_timezone FROM events WHERE calendar_id = '" +
                      calendar_id + "' AND uid = 'standup'"),
            "Standup (mine) 2025-03-10T09:00:00 Office Time");

  // The other client's edit and deletion arrive with the next pass.
  const std::string replaced = put(home + "standup.ics", "text/calendar",
                                   other_event("standup", "Standup (theirs)", "20250310T090000", kOfficeZone, "Office Time"));
  ASSERT_TRUE(replaced == "201" || replaced == "204") << replaced;
  ASSERT_EQ(curl("-X DELETE '" + home + "review.ics'").substr(0, 1), "2");
  ASSERT_EQ(sync().code, 0) << log_text();
  EXPECT_EQ(summaries(), (std::set<std::string>{"Standup (theirs)", "Weekly sync", "Offsite"})) << log_text();
  EXPECT_EQ(scalar_of("SELECT summary || ' ' || dtstart || ' ' || event_timezone FROM events WHERE calendar_id = '" +
                      calendar_id + "' AND recurrence_id IS NOT NULL"),
            "Weekly sync (from LA) 2025-03-17T17:00:00 America/Los_Angeles");
  EXPECT_EQ(todo_summaries(), (std::set<std::string>{"Buy milk", "Call the plumber"}));

  // A pass with nothing new changes nothing, not even a row's stamps, and asks the server only for the home's
  // listing and the synced calendars' versions (no schedule's round comes in between).
  ASSERT_EQ(call(*sandbox, "set_sync_interval", {{"accountId", account_id}, {"intervalSecs", 86400}}).code, 0);
  const auto before = events();
  const std::string stamps = row_stamps("events", "calendar_id", calendar_id);
  const std::size_t logged = logged_requests().size();
  ASSERT_EQ(sync().code, 0) << log_text();
  EXPECT_EQ(events(), before);
  EXPECT_EQ(row_stamps("events", "calendar_id", calendar_id), stamps);
  if (dav.contains("DAV_ACCESS_LOG")) {
    const Json listed = call(*sandbox, "list_calendars", {{"accountId", account_id}}).value;
    EXPECT_EQ(logged_requests(logged), checks_of(dav.at("DAV_CALENDAR_HOME"), listed)) << listed.dump();
  }
  EXPECT_EQ(scalar_of("SELECT COUNT(*) FROM events WHERE calendar_id = '" + calendar_id + "'"), "4");
}

class ContactsRoad : public DavRoad {
 protected:
  // The book's contacts as the program lists them, display name to id.
  std::map<std::string, std::string> contacts() const {
    const Json rows = call(*sandbox, "list_contacts_cmd", {{"accountId", account_id}, {"addressBookId", book_id}}).value;
    std::map<std::string, std::string> out;
    if (rows.is_array())
      for (const auto& r : rows) out[r.value("display_name", "")] = r.value("id", "");
    return out;
  }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& [name, id] : contacts()) out.insert(name);
    return out;
  }
  Called sync() const { return call(*sandbox, "sync_contacts_cmd", {{"accountId", account_id}}); }
  std::string book_id;
};

TEST_P(ContactsRoad, DiscoveryPullWritesAndTheOtherClientsChanges) {
  const std::string book = user->book_url(slug);
  const std::string name = "Road " + slug;
  const std::string body = "<d:mkcol xmlns:d=\"DAV:\" xmlns:card=\"urn:ietf:params:xml:ns:carddav\"><d:set><d:prop>"
                           "<d:resourcetype><d:collection/><card:addressbook/></d:resourcetype><d:displayname>" +
                           name + "</d:displayname></d:prop></d:set></d:mkcol>";
  ASSERT_EQ(curl("-X MKCOL -H 'Content-Type: application/xml' --data-binary '" + body + "' '" + book + "'"), "201");
  const std::set<std::string> theirs = {"Ana Lima", "Bo Chen", "Cy Park", "Di Roy", "Ed Moss"};
  int n = 0;
  for (const auto& person : theirs) {
    const std::string uid = "their-" + std::to_string(++n);
    ASSERT_EQ(put(book + uid + ".vcf", "text/vcard", other_card(uid, person)), "201") << person;
  }

  sign_in();
  ASSERT_TRUE(eventually([&] {
    const Json books = call(*sandbox, "list_address_books_cmd", {{"accountId", account_id}}).value;
    if (books.is_array())
      for (const auto& b : books)
        if (b.value("name", "") == name) book_id = b.value("id", "");
    return !book_id.empty();
  }, 30s)) << log_text();
  ASSERT_EQ(call(*sandbox, "set_address_book_sync_cmd", {{"bookId", book_id}, {"enabled", true}}).code, 0);

  // The first pull stores every card, whether or not the server can answer the filtered query.
  ASSERT_EQ(sync().code, 0) << log_text();
  EXPECT_EQ(names(), theirs) << log_text();
  if (std::string(GetParam().name) == "Xandikos") {
    EXPECT_NE(log_text().find("필터 없는 addressbook-query 로 재시도"), std::string::npos)
        << "the premise: this server answers the filtered query 500";
  }

  // The program's own contact: created, renamed, deleted, each seen on the server.
  const Json request = {{"address_book_id", book_id},
                        {"display_name", "Sora Kim"},
                        {"fields", Json::array({{{"type", "email"}, {"label", "work"}, {"address", "sora@x.test"}}})}};
  auto created = call(*sandbox, "create_contact_cmd", {{"accountId", account_id}, {"request", request}});
  ASSERT_EQ(created.code, 0) << created.value.dump();
  const std::string sora = created.value.get<std::string>();
  ASSERT_TRUE(eventually([&] { return copies_holding(book, "FN:Sora Kim").size() == 1; }, 20s)) << log_text();
  auto renamed = call(*sandbox, "update_contact_cmd",
                      {{"accountId", account_id}, {"contactId", sora}, {"request", {{"display_name", "Sora Lee"}}}});
  ASSERT_EQ(renamed.code, 0) << renamed.value.dump();
  ASSERT_TRUE(eventually([&] {
    return copies_holding(book, "FN:Sora Lee").size() == 1 && copies_holding(book, "FN:Sora Kim").empty();
  }, 20s)) << log_text();
  ASSERT_EQ(call(*sandbox, "delete_contact_cmd", {{"accountId", account_id}, {"contactId", sora}}).code, 0);
  ASSERT_TRUE(eventually([&] { return copies_holding(book, "FN:Sora").empty(); }, 20s)) << log_text();
  EXPECT_EQ(members(book).size(), theirs.size());

  // The other client's edit and deletion arrive with the next pass.
  const std::string replaced = put(book + "their-1.vcf", "text/vcard", other_card("their-1", "Ana Lima-Sousa"));
  ASSERT_TRUE(replaced == "201" || replaced == "204") << replaced;
  ASSERT_EQ(curl("-X DELETE '" + book + "their-2.vcf'").substr(0, 1), "2");
  ASSERT_EQ(sync().code, 0) << log_text();
  const std::set<std::string> now = {"Ana Lima-Sousa", "Cy Park", "Di Roy", "Ed Moss"};
  EXPECT_EQ(names(), now) << log_text();

  // A pass with nothing new changes nothing, not even a row's stamps, and asks the server only for the home's
  // listing and the synced books' versions.
  ASSERT_EQ(call(*sandbox, "set_sync_interval", {{"accountId", account_id}, {"intervalSecs", 86400}}).code, 0);
  const auto before = contacts();
  const std::string stamps = row_stamps("raw_contacts", "address_book_id", book_id);
  const std::size_t logged = logged_requests().size();
  ASSERT_EQ(sync().code, 0) << log_text();
  EXPECT_EQ(contacts(), before);
  EXPECT_EQ(row_stamps("raw_contacts", "address_book_id", book_id), stamps);
  if (dav.contains("DAV_ACCESS_LOG")) {
    const Json books = call(*sandbox, "list_address_books_cmd", {{"accountId", account_id}}).value;
    EXPECT_EQ(logged_requests(logged), checks_of(dav.at("DAV_BOOK_HOME"), books)) << books.dump();
  }
  EXPECT_EQ(scalar_of("SELECT COUNT(*) FROM raw_contacts WHERE address_book_id = '" + book_id + "'"),
            std::to_string(now.size()));
}

const DavServer kServers[] = {{"Radicale", "dav.env"}, {"Xandikos", "xandikos.env"}};
const auto kServerName = [](const ::testing::TestParamInfo<DavServer>& info) { return std::string(info.param.name); };
INSTANTIATE_TEST_SUITE_P(Servers, CalendarRoad, ::testing::ValuesIn(kServers), kServerName);
INSTANTIATE_TEST_SUITE_P(Servers, ContactsRoad, ::testing::ValuesIn(kServers), kServerName);

}  // namespace
}  // namespace brimlet::testing
