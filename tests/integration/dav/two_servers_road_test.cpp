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
#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "caldav/client/simple_webdav.h"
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
    return own_requests(std::move(out), home);
  }
  // The requests of `lines` ("METHOD depth path") for the home and this test's own collections, sorted. The server
  // that logs requests gives every user one principal's homes, so the collections of the tests running beside this
  // one are listed and synced here too, and rightly pulled again when those tests write to them.
  std::vector<std::string> own_requests(std::vector<std::string> lines, const std::string& home) const {
    std::erase_if(lines, [&](const std::string& line) {
      const auto path = line.substr(line.find(' ', line.find(' ') + 1) + 1);
      return path != home && path.find("/" + slug) == std::string::npos;
    });
    std::sort(lines.begin(), lines.end());
    return lines;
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
  // A calendar of the test's own, made on the server as another client makes one.
  void make_calendar(const std::string& home, const std::string& name) const {
    const std::string body = "<c:mkcalendar xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:set><d:prop>"
                             "<d:displayname>" + name + "</d:displayname><c:supported-calendar-component-set>"
                             "<c:comp name=\"VEVENT\"/><c:comp name=\"VTODO\"/></c:supported-calendar-component-set>"
                             "</d:prop></d:set></c:mkcalendar>";
    ASSERT_EQ(curl("-X MKCALENDAR -H 'Content-Type: application/xml' --data-binary '" + body + "' '" + home + "'"),
              "201");
  }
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
  ASSERT_NO_FATAL_FAILURE(make_calendar(home, name));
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
    EXPECT_EQ(own_requests(logged_requests(logged), dav.at("DAV_CALENDAR_HOME")),
              checks_of(dav.at("DAV_CALENDAR_HOME"), listed))
        << listed.dump();
  }
  EXPECT_EQ(scalar_of("SELECT COUNT(*) FROM events WHERE calendar_id = '" + calendar_id + "'"), "4");
}

// An event another client wrote, with what this program has no field for: lists, links, a position, X- lines with
// parameters, a component of its own (both servers keep it), alarms of its own and an occurrence moved. `me`
// attends it.
std::string their_meeting(const std::string& me) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//Client//EN\r\nBEGIN:VEVENT\r\nUID:their-review\r\n"
         "DTSTAMP:20250101T000000Z\r\nCREATED:20241201T080000Z\r\nLAST-MODIFIED:20241202T080000Z\r\n"
         "DTSTART:20250310T090000Z\r\nDTEND:20250310T100000Z\r\nRRULE:FREQ=WEEKLY;COUNT=4\r\nSUMMARY:Review\r\n"
         "CATEGORIES:Work,Interop\r\nURL:https://other.test/review\r\nGEO:37.5;127.0\r\nRESOURCES:Room 4\\, east\r\n"
         "COMMENT:bring slides\r\nCONTACT:Ana Lima\\, +1 555 0100\r\nPRIORITY:3\r\n"
         "RELATED-TO;RELTYPE=PARENT:their-plan\r\nX-OTHER-BUSY;X-KIND=\"out:of office\":OOF\r\nX-OTHER-FLAG:1\r\n"
         "ORGANIZER;CN=Ana Lima:mailto:ana@other.test\r\n"
         "ATTENDEE;CN=Ana Lima;PARTSTAT=ACCEPTED:mailto:ana@other.test\r\n"
         "ATTENDEE;PARTSTAT=NEEDS-ACTION;RSVP=TRUE;X-NUM-GUESTS=1:mailto:" + me + "\r\n"
         "BEGIN:VALARM\r\nACTION:AUDIO\r\nTRIGGER:-PT15M\r\nX-OTHER-ALARM:one\r\nEND:VALARM\r\n"
         "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:their words\r\nTRIGGER:-PT1H\r\nEND:VALARM\r\n"
         "BEGIN:X-OTHER-NOTE\r\nX-TEXT:kept\r\nEND:X-OTHER-NOTE\r\nEND:VEVENT\r\n"
         "BEGIN:VEVENT\r\nUID:their-review\r\nDTSTAMP:20250101T000000Z\r\nRECURRENCE-ID:20250317T090000Z\r\nDTSTART:20250317T110000Z\r\nDTEND:20250317T120000Z\r\n"
         "SUMMARY:Review (later)\r\nCATEGORIES:Work,Interop\r\nX-OTHER-BUSY:FREE\r\n"
         "ORGANIZER;CN=Ana Lima:mailto:ana@other.test\r\n"
         "ATTENDEE;CN=Ana Lima;PARTSTAT=ACCEPTED:mailto:ana@other.test\r\n"
         "ATTENDEE;PARTSTAT=NEEDS-ACTION;RSVP=TRUE;X-NUM-GUESTS=1:mailto:" + me + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// A resource as comparable lines: each component's unfolded lines, the nested ones named by their component, in
// sorted order (a server may order them its own way), without DTSTAMP, SEQUENCE and LAST-MODIFIED, which follow
// every write; zones are left out, as a server may add its own.
using Shape = std::vector<std::vector<std::string>>;
Shape shape_of(const std::string& text) {
  Shape out;
  std::vector<std::string> open;  // the kinds of the open components
  std::string flat;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') continue;
    if (text[i] == '\n' && i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '\t')) {
      ++i;
      continue;
    }
    flat.push_back(text[i]);
  }
  std::istringstream lines(flat);
  bool in_zone = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    if (line == "BEGIN:VTIMEZONE") in_zone = true;
    if (in_zone) {
      in_zone = line != "END:VTIMEZONE";
      continue;
    }
    if (line.starts_with("BEGIN:")) {
      open.push_back(line.substr(6));
      if (open.size() <= 2) out.emplace_back();
      continue;
    }
    if (line.starts_with("END:")) {
      if (!open.empty()) open.pop_back();
      if (open.size() < 2 && !out.empty()) std::sort(out.back().begin(), out.back().end());
      continue;
    }
    if (line.starts_with("DTSTAMP") || line.starts_with("SEQUENCE") || line.starts_with("LAST-MODIFIED")) continue;
    if (out.empty()) out.emplace_back();
    out.back().push_back((open.size() > 2 ? open.back() + "|" : "") + line);
  }
  return out;
}

// The shape with one line of component `at` (0 the calendar's own, 1 the master, 2 the occurrence) replaced.
Shape changed(Shape shape, std::size_t at, const std::string& from, const std::string& to) {
  auto& lines = shape.at(at);
  const auto found = std::find(lines.begin(), lines.end(), from);
  EXPECT_NE(found, lines.end()) << from;
  if (found != lines.end()) *found = to;
  std::sort(lines.begin(), lines.end());
  return shape;
}

std::string shown(const Shape& shape) {
  std::string out;
  for (const auto& component : shape) {
    for (const auto& line : component) out += line + "\n";
    out += "--\n";
  }
  return out;
}

TEST_P(CalendarRoad, EditsOfAnotherClientsEventKeepWhatItWrote) {
  const std::string home = user->calendar_url(slug);
  ASSERT_NO_FATAL_FAILURE(make_calendar(home, "Theirs " + slug));
  ASSERT_NO_FATAL_FAILURE(make_calendar(user->calendar_url(slug + "-to"), "Target " + slug));
  ASSERT_EQ(put(home + "review.ics", "text/calendar", their_meeting(email)), "201");
  const std::string original = get(home + "review.ics");
  ASSERT_EQ(count_of(original, "BEGIN:VEVENT"), 2u) << original;

  sign_in();
  ASSERT_TRUE(eventually([&] { return !calendar_named("Theirs " + slug).is_null(); }, 30s)) << log_text();
  calendar_id = calendar_named("Theirs " + slug).value("id", "");
  ASSERT_EQ(call(*sandbox, "set_calendar_sync", {{"calendarId", calendar_id}, {"sync", true}}).code, 0);
  ASSERT_EQ(sync().code, 0) << log_text();
  const std::string master =
      scalar_of("SELECT id FROM events WHERE uid = 'their-review' AND recurrence_id IS NULL AND calendar_id = '" +
                calendar_id + "'");
  ASSERT_FALSE(master.empty()) << log_text();
  const auto settled = [&] {
    const std::string etag = "SELECT COALESCE(etag, '') FROM events WHERE id = '" + master + "'";
    return eventually([&] { return !scalar_of(etag).empty(); }, 20s);
  };
  const auto server_copy_holds = [&](const std::string& what) {
    return eventually([&] { return get(home + "review.ics").find(what) != std::string::npos; }, 20s);
  };
  // The page's edit of the series: every field as the event shows it, then the change.
  const auto series_edit = [&](const std::function<void(Json&)>& change) {
    const Json shown_event = call(*sandbox, "get_event", {{"eventId", master}}).value;
    Json request = {{"event_id", master}, {"summary", shown_event["summary"]}, {"dtstart", shown_event["dtstart"]},
                    {"dtend", shown_event["dtend"]}, {"all_day", false}, {"location", shown_event["location"]},
                    {"description", shown_event["description"]}, {"attendees", shown_event["attendees"]}};
    change(request);
    return call(*sandbox, "update_event", {{"accountId", account_id}, {"request", request}});
  };
  Shape expected = shape_of(original);
  ASSERT_EQ(expected.size(), 3u) << shown(expected);

  // The title, then the end of the series' meetings.
  auto edited = series_edit([](Json& r) { r["summary"] = "Review (ours)"; });
  ASSERT_EQ(edited.code, 0) << edited.value.dump() << log_text();
  ASSERT_TRUE(server_copy_holds("SUMMARY:Review (ours)")) << get(home + "review.ics") << log_text();
  ASSERT_TRUE(settled());
  expected = changed(expected, 1, "SUMMARY:Review", "SUMMARY:Review (ours)");
  EXPECT_EQ(shown(shape_of(get(home + "review.ics"))), shown(expected)) << get(home + "review.ics");
  EXPECT_EQ(scalar_of("SELECT COALESCE(ni_author_email, '-') FROM events WHERE id = '" + master + "'"), "-")
      << "an editor is not the event's author";

  edited = series_edit([](Json& r) { r["dtend"] = "2025-03-10T10:30:00Z"; });
  ASSERT_EQ(edited.code, 0) << edited.value.dump() << log_text();
  ASSERT_TRUE(server_copy_holds("DTEND:20250310T103000Z")) << get(home + "review.ics") << log_text();
  ASSERT_TRUE(settled());
  expected = changed(expected, 1, "DTEND:20250310T100000Z", "DTEND:20250310T103000Z");
  EXPECT_EQ(shown(shape_of(get(home + "review.ics"))), shown(expected)) << get(home + "review.ics");

  // The occurrence the other client moved, renamed here.
  const std::string occurrence =
      scalar_of("SELECT id FROM events WHERE uid = 'their-review' AND recurrence_id IS NOT NULL");
  const Json moved_one = call(*sandbox, "get_event", {{"eventId", occurrence}}).value;
  auto renamed = call(*sandbox, "update_event_exception_cmd",
                      {{"accountId", account_id},
                       {"request", {{"event_id", master}, {"recurrence_id", moved_one["recurrence_id"]},
                                    {"summary", "Review (later, ours)"}, {"dtstart", moved_one["dtstart"]},
                                    {"dtend", moved_one["dtend"]}, {"all_day", false}}}});
  ASSERT_EQ(renamed.code, 0) << renamed.value.dump() << log_text();
  ASSERT_TRUE(server_copy_holds("SUMMARY:Review (later\\, ours)")) << get(home + "review.ics") << log_text();
  ASSERT_TRUE(settled());
  expected = changed(expected, 2, "SUMMARY:Review (later)", "SUMMARY:Review (later\\, ours)");
  EXPECT_EQ(shown(shape_of(get(home + "review.ics"))), shown(expected)) << get(home + "review.ics");

  // The user's answer for the whole series, which also answers the occurrence the user had not answered.
  auto answered = call(*sandbox, "update_attendee_partstat",
                       {{"request", {{"account_id", account_id}, {"event_id", master}, {"scope", "all"},
                                     {"partstat", "ACCEPTED"}}}});
  ASSERT_EQ(answered.code, 0) << answered.value.dump() << log_text();
  const std::string mine = "ATTENDEE;PARTSTAT=NEEDS-ACTION;RSVP=TRUE;X-NUM-GUESTS=1:mailto:" + email;
  for (std::size_t vevent : {1, 2})
    expected = changed(expected, vevent, mine, "ATTENDEE;PARTSTAT=ACCEPTED;RSVP=TRUE;X-NUM-GUESTS=1:mailto:" + email);
  EXPECT_EQ(shown(shape_of(get(home + "review.ics"))), shown(expected)) << get(home + "review.ics");

  // One meeting of the series deleted: the series gains its exclusion, and nothing else changes.
  std::string gone_one = moved_one.value("recurrence_id", "");
  ASSERT_NE(gone_one.find("2025-03-17"), std::string::npos) << gone_one;
  gone_one.replace(gone_one.find("2025-03-17"), 10, "2025-03-24");
  auto deleted = call(*sandbox, "delete_event_occurrence_cmd",
                      {{"accountId", account_id}, {"request", {{"event_id", master}, {"recurrence_id", gone_one}}}});
  ASSERT_EQ(deleted.code, 0) << deleted.value.dump() << log_text();
  ASSERT_TRUE(server_copy_holds("EXDATE")) << get(home + "review.ics") << log_text();
  ASSERT_TRUE(settled());
  {
    Shape now = shape_of(get(home + "review.ics"));
    auto& lines = now.at(1);
    const auto exdate =
        std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("EXDATE"); });
    ASSERT_NE(exdate, lines.end()) << shown(now);
    EXPECT_NE(exdate->find("20250324T090000"), std::string::npos) << *exdate;
    lines.erase(exdate);
    EXPECT_EQ(shown(now), shown(expected)) << get(home + "review.ics");
  }

  // Moved to the other calendar: there as it was here, and gone from here.
  ASSERT_EQ(sync().code, 0) << log_text();
  ASSERT_TRUE(eventually([&] { return !calendar_named("Target " + slug).is_null(); }, 30s)) << log_text();
  const std::string target = calendar_named("Target " + slug).value("id", "");
  ASSERT_EQ(call(*sandbox, "set_calendar_sync", {{"calendarId", target}, {"sync", true}}).code, 0);
  const std::string before_move = get(home + "review.ics");
  auto moved = call(*sandbox, "move_event", {{"request", {{"event_id", master}, {"target_calendar_id", target}}}});
  ASSERT_EQ(moved.code, 0) << moved.value.dump() << log_text();
  const auto arrived = copies_holding(user->calendar_url(slug + "-to"), "UID:their-review");
  ASSERT_EQ(arrived.size(), 1u) << log_text();
  EXPECT_EQ(shown(shape_of(arrived.front())), shown(shape_of(before_move))) << arrived.front();
  EXPECT_TRUE(copies_holding(home, "UID:their-review").empty());
  EXPECT_EQ(scalar_of("SELECT group_concat(DISTINCT calendar_id) FROM events WHERE uid = 'their-review'"), target);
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
  // The test's address book on the server, made as another client makes one.
  void make_book() {
    book = user->book_url(slug);
    book_name = "Road " + slug;
    const std::string body = "<d:mkcol xmlns:d=\"DAV:\" xmlns:card=\"urn:ietf:params:xml:ns:carddav\"><d:set><d:prop>"
                             "<d:resourcetype><d:collection/><card:addressbook/></d:resourcetype><d:displayname>" +
                             book_name + "</d:displayname></d:prop></d:set></d:mkcol>";
    ASSERT_EQ(curl("-X MKCOL -H 'Content-Type: application/xml' --data-binary '" + body + "' '" + book + "'"), "201");
  }
  // Signs in, finds the book and turns its sync on, as the user does.
  void sign_in_to_book() {
    sign_in();
    ASSERT_TRUE(eventually([&] {
      const Json books = call(*sandbox, "list_address_books_cmd", {{"accountId", account_id}}).value;
      if (books.is_array())
        for (const auto& b : books)
          if (b.value("name", "") == book_name) book_id = b.value("id", "");
      return !book_id.empty();
    }, 30s)) << log_text();
    ASSERT_EQ(call(*sandbox, "set_address_book_sync_cmd", {{"bookId", book_id}, {"enabled", true}}).code, 0);
  }
  Json contact(const std::string& id) const {
    return call(*sandbox, "get_contact_cmd", {{"contactId", id}}).value;
  }
  std::string book_id, book, book_name;
};

// The fields of a contact as get_contact_cmd shows them, in the form update_contact_cmd takes back: what an editor
// sends when the user changed one of them.
Json fields_of(const Json& contact) {
  const std::pair<const char*, const char*> kinds[] = {
      {"name", "name"},         {"phones", "phone"},       {"emails", "email"},      {"addresses", "address"},
      {"organization", "organization"}, {"im_addresses", "im"}, {"event_dates", "event_date"},
      {"relations", "relation"}, {"websites", "website"},  {"notes", "note"},        {"business", "business"}};
  Json out = Json::array();
  for (const auto& [member, type] : kinds) {
    const Json& value = contact.at(member);
    for (const Json& item : value.is_array() ? value : (value.is_null() ? Json::array() : Json::array({value}))) {
      Json field = item;
      field.erase("id");
      field["type"] = type;
      out.push_back(std::move(field));
    }
  }
  return out;
}

// A content line with its parameters as any server may render them: names in upper case, the TYPE values however
// they were split or quoted, in one order. One server keeps a card's text as written, another writes it anew.
std::string canonical_line(const std::string& line) {
  const auto outside_quotes = [&](char wanted, std::size_t from) {
    bool quoted = false;
    for (std::size_t i = from; i < line.size(); ++i) {
      if (line[i] == '"') quoted = !quoted;
      else if (!quoted && line[i] == wanted) return i;
    }
    return std::string::npos;
  };
  const std::size_t colon = outside_quotes(':', 0);
  if (colon == std::string::npos) return line;
  const std::string head = line.substr(0, colon);
  std::vector<std::string> parts;
  for (std::size_t at = 0;;) {
    std::size_t semi = at;
    bool quoted = false;
    for (; semi < head.size() && (quoted || head[semi] != ';'); ++semi)
      if (head[semi] == '"') quoted = !quoted;
    parts.push_back(head.substr(at, semi - at));
    if (semi >= head.size()) break;
    at = semi + 1;
  }
  const auto upper = [](std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  std::set<std::string> types;
  std::vector<std::string> params;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const auto eq = parts[i].find('=');
    const std::string key = upper(parts[i].substr(0, eq));
    std::string value = eq == std::string::npos ? "" : parts[i].substr(eq + 1);
    if (key != "TYPE") {
      params.push_back(key + "=" + value);
      continue;
    }
    std::erase(value, '"');
    std::istringstream list(value);
    for (std::string type; std::getline(list, type, ',');) types.insert(upper(type));
  }
  if (!types.empty()) {
    std::string joined;
    for (const auto& type : types) joined += (joined.empty() ? "" : ",") + type;
    params.push_back("TYPE=" + joined);
  }
  std::sort(params.begin(), params.end());
  std::string out = parts[0];
  for (const auto& param : params) out += ";" + param;
  return out + line.substr(colon);
}

// The content lines of a card, unfolded, REV left out (an edit moves it), in order: servers may write the lines of a
// card in an order of their own.
std::multiset<std::string> card_lines(const std::string& text) {
  std::multiset<std::string> out;
  for (const auto& line : caldav::client::content_lines(text))
    if (!line.starts_with("REV:")) out.insert(canonical_line(line));
  return out;
}

TEST_P(ContactsRoad, DiscoveryPullWritesAndTheOtherClientsChanges) {
  ASSERT_NO_FATAL_FAILURE(make_book());
  const std::set<std::string> theirs = {"Ana Lima", "Bo Chen", "Cy Park", "Di Roy", "Ed Moss"};
  int n = 0;
  for (const auto& person : theirs) {
    const std::string uid = "their-" + std::to_string(++n);
    ASSERT_EQ(put(book + uid + ".vcf", "text/vcard", other_card(uid, person)), "201") << person;
  }

  ASSERT_NO_FATAL_FAILURE(sign_in_to_book());

  // The first pull stores every card, whether or not the server can answer the filtered query.
  ASSERT_EQ(sync().code, 0) << log_text();
  EXPECT_EQ(names(), theirs) << log_text();
  if (std::string(GetParam().name) == "Xandikos") {
    EXPECT_NE(log_text().find("필터 없는 addressbook-query 로 재시도"), std::string::npos)
        << "the premise: this server answers the filtered query 500";
  }
  // Its answer for the book itself is no card without a UID, which would keep the pull from removing what the
  // server no longer has.
  EXPECT_EQ(log_text().find("UID 미확보"), std::string::npos) << log_text();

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
    EXPECT_EQ(own_requests(logged_requests(logged), dav.at("DAV_BOOK_HOME")), checks_of(dav.at("DAV_BOOK_HOME"), books))
        << books.dump();
  }
  EXPECT_EQ(scalar_of("SELECT COUNT(*) FROM raw_contacts WHERE address_book_id = '" + book_id + "'"),
            std::to_string(now.size()));
}

// Cards another client wrote, of vCard 3.0 and 4.0, with properties and parameters the program does not read: an
// edit of one of their fields through the editor's command changes that field's line on the server and no other,
// and the edited line keeps the parameters the edit is not about (the voice type, the preference).
TEST_P(ContactsRoad, AnEditKeepsWhatTheOtherClientWrote) {
  ASSERT_NO_FATAL_FAILURE(make_book());
  struct Card {
    const char* file;
    const char* uid;
    const char* name;
    std::function<void(Json&)> edit;
    std::vector<std::string> gone;  // the lines, by a text they hold, the edit replaces
    std::vector<std::string> added;
  };
  const Card cards[] = {
      {"other_client_30.vcf", "ana-lima-1", "Ana Lima",
       [](Json& fields) {
         for (auto& f : fields)
           if (f.value("number", "") == "+55 11 3000-1000") f["number"] = "+55 11 3000-2000";
       },
       {"+55 11 3000-1000"}, {"TEL;TYPE=WORK,VOICE:+55 11 3000-2000"}},
      {"other_client_40.vcf", "urn:uuid:4fbe8971-0bc3-424c-9c26-36c3e1eff6b1", "Bo Chen",
       [](Json& fields) {
         for (auto& f : fields)
           if (f.value("address", "") == "bo@corp.test") f["address"] = "bo@corp2.test";
         fields.push_back({{"type", "event_date"}, {"label", "birthday"}, {"date", "1990-07-15"}});
       },
       {"bo@corp.test"}, {"EMAIL;PREF=1;TYPE=work:bo@corp2.test", "BDAY:19900715"}},
  };
  std::map<std::string, std::string> before;
  for (const auto& card : cards) {
    const std::string text = read_file(std::string(BRIMLET_SOURCE_DIR) + "/tests/fixtures/vcard/" + card.file);
    ASSERT_EQ(put(book + card.file, "text/vcard", text), "201") << card.file;
    before[card.file] = get(book + card.file);
    ASSERT_FALSE(before[card.file].empty());
  }
  ASSERT_NO_FATAL_FAILURE(sign_in_to_book());
  ASSERT_EQ(sync().code, 0) << log_text();
  for (const auto& card : cards) {
    SCOPED_TRACE(card.file);
    const std::string id = contacts()[card.name];
    ASSERT_FALSE(id.empty()) << log_text();
    Json fields = fields_of(contact(id));
    card.edit(fields);
    auto edited = call(*sandbox, "update_contact_cmd",
                       {{"accountId", account_id}, {"contactId", id}, {"request", {{"fields", fields}}}});
    ASSERT_EQ(edited.code, 0) << edited.value.dump();
    std::string after;
    ASSERT_TRUE(eventually([&] {
      after = get(book + card.file);
      return !after.empty() && after != before[card.file];
    }, 20s)) << log_text();
    auto expected = card_lines(before[card.file]);
    for (const auto& text : card.gone)
      std::erase_if(expected, [&](const std::string& line) { return line.find(text) != std::string::npos; });
    for (const auto& line : card.added) expected.insert(canonical_line(line));
    EXPECT_EQ(card_lines(after), expected) << "before:\n" << before[card.file] << "after:\n" << after;
    // The revision moved with the edit.
    const std::regex rev("\nREV:([^\r\n]*)");
    std::smatch was, is;
    ASSERT_TRUE(std::regex_search(before[card.file], was, rev));
    ASSERT_TRUE(std::regex_search(after, is, rev)) << after;
    EXPECT_NE(is[1].str(), was[1].str());
  }
}

// Another client changed a card after the program read it; the program's edit, sent on the old ETag, meets 412: the
// server's copy wins, and the contact shows it at once instead of the dropped edit until the next pass.
TEST_P(ContactsRoad, AConflictShowsTheServersCopyAtOnce) {
  ASSERT_NO_FATAL_FAILURE(make_book());
  auto card = [](const std::string& name, const std::string& phone) {
    return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:their-1\r\nFN:" + name + "\r\nN:" + name + ";;;;\r\nTEL;TYPE=CELL:" +
           phone + "\r\nEND:VCARD\r\n";
  };
  ASSERT_EQ(put(book + "their-1.vcf", "text/vcard", card("Ana Lima", "+1 555 0100")), "201");
  ASSERT_NO_FATAL_FAILURE(sign_in_to_book());
  ASSERT_EQ(sync().code, 0) << log_text();
  const std::string id = contacts()["Ana Lima"];
  ASSERT_FALSE(id.empty()) << log_text();
  auto events = std::make_unique<Process>(*sandbox, std::vector<std::string>{"events"}, "events");
  ASSERT_TRUE(wait_for_subscription(*sandbox, *events));
  const std::string replaced = put(book + "their-1.vcf", "text/vcard", card("Ana Lima (theirs)", "+1 555 0199"));
  ASSERT_TRUE(replaced == "201" || replaced == "204") << replaced;

  Json fields = fields_of(contact(id));
  for (auto& f : fields)
    if (f.value("type", "") == "phone") f["number"] = "+1 555 0142";
  auto edited = call(*sandbox, "update_contact_cmd",
                     {{"accountId", account_id},
                      {"contactId", id},
                      {"request", {{"display_name", "Ana Lima (mine)"}, {"fields", fields}}}});
  ASSERT_EQ(edited.code, 0) << edited.value.dump();
  auto failures = [&] {
    std::vector<Json> out;
    for (const auto& e : event_lines(*events))
      if (e.value("event", "") == "db:contact_sync_failed") out.push_back(e["payload"]);
    return out;
  };
  ASSERT_TRUE(eventually([&] { return !failures().empty(); }, 20s)) << log_text();
  const auto failed_at = std::chrono::steady_clock::now();
  EXPECT_EQ(failures().front().value("status", 0), 412) << failures().front().dump();
  EXPECT_EQ(failures().front().value("contact_id", ""), id);
  std::string shown;
  const bool theirs_shown = eventually([&] {
    const Json now = contact(id);
    shown = now.dump();
    return now.value("display_name", "") == "Ana Lima (theirs)" && now["phones"].size() == 1 &&
           now["phones"][0].value("number", "") == "+1 555 0199";
  }, 2s);
  EXPECT_TRUE(theirs_shown) << shown << log_text();
  EXPECT_LE(std::chrono::steady_clock::now() - failed_at, 2500ms);
  EXPECT_EQ(failures().size(), 1u);
  EXPECT_NE(get(book + "their-1.vcf").find("+1 555 0199"), std::string::npos);
}

const DavServer kServers[] = {{"Radicale", "dav.env"}, {"Xandikos", "xandikos.env"}};
const auto kServerName = [](const ::testing::TestParamInfo<DavServer>& info) { return std::string(info.param.name); };
INSTANTIATE_TEST_SUITE_P(Servers, CalendarRoad, ::testing::ValuesIn(kServers), kServerName);
INSTANTIATE_TEST_SUITE_P(Servers, ContactsRoad, ::testing::ValuesIn(kServers), kServerName);

}  // namespace
}  // namespace brimlet::testing
