#pragma once
// The running program signed in through the fake backend, whose app configuration names the fake's own DAV side as
// the CalDAV server (mail on the peers' Dovecot): calendars seeded on the fake are found by the program's sync, a
// calendar is switched on with `set_calendar_sync` as the page does, and the fake's scripts make the server refuse
// what a test wants refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "account/credential.h"
#include "support/app_database.h"
#include "support/app_sandbox.h"
#include "support/eventually.h"
#include "support/fake_zeph.h"
#include "support/peers.h"
#include "unit/db/db_test_support.h"

namespace brimlet::testing {

class FakeDavProgram : public ::testing::Test {
 protected:
  using Json = nlohmann::json;

  void SetUp() override {
    auto found = mail_peers();
    if (!found) GTEST_SKIP() << "needs the mail_peers fixture";
    peers = *found;
    static int made = 0;
    email = "dav-pull-" + std::to_string(::getpid()) + "-" + std::to_string(++made) + "@corp.test";
    account::credential::testing::reset_key_for_tests("fake-dav-pull-machine");
    SandboxOptions o{.prefix = "brimlet-fake-dav-pull", .machine = "fake-dav-pull-machine",
                     .drop_env = {"BRIMLET_CREDENTIAL_KEY_LABEL"}, .patience = std::chrono::seconds(600)};
    o.env = fake.environment();
    o.env["BRIMLET_LOGIN_SMTP_PORT"] = std::to_string(peers.smtps_port);
    o.env["BRIMLET_ZEPH_SCHEDULE_SEND_URL"] = fake.origin() + "/schedule";
    // A save panel answers with the path a test writes into this list.
    o.env["BRIMLET_DIALOG_POLICY"] = "first";
    o.env["BRIMLET_PANEL_PATHS"] = (dir.path() / "panel-paths.txt").string();
    for (const auto& [name, value] : program_env) o.env[name] = value;
    if (const auto zone = local_zone()) o.env["TZ"] = *zone;
    sandbox = std::make_unique<Sandbox>(o);
    instance = start(*sandbox, "instance");
    events = std::make_unique<Process>(*sandbox, std::vector<std::string>{"events"}, "events");
    ASSERT_TRUE(wait_for_subscription(*sandbox, *events)) << events->err();
  }

  // The program's local zone; the test environment's unless a test names one.
  virtual std::optional<std::string> local_zone() const { return std::nullopt; }

  // Signs in with the password road; the backend's configuration names the fake as the CalDAV server (and as the
  // CardDAV server `with_books`), or a loopback port in front of it (`dav_port`, a relay).
  void sign_in(bool with_books = false, std::optional<int> dav_port = std::nullopt) {
    const std::string origin = fake.origin();
    const int port = dav_port ? *dav_port : std::stoi(origin.substr(origin.rfind(':') + 1));
    const Json server = {{"ServerAddress", "127.0.0.1"}, {"ServerPort", port}};
    Json entry = {{"appconfig_id", 7},
                  {"AppServiceHosts", "127.0.0.1"},
                  {"AppServicePort", peers.imaps_port},
                  {"AppCalDAVConfiguration", server}};
    if (with_books) entry["AppCardDAVConfiguration"] = server;
    fake.set_appconfig(email, Json::array({entry}));
    auto answer = call(*sandbox, "login", {{"request", {{"email", email}, {"password", "mailpw"}}}});
    ASSERT_EQ(answer.code, 0) << answer.value.dump();
    account_id = answer.value["account_id"];
  }

  // The stored address book of that name on the server, or "" while none is listed.
  std::string book_id(const std::string& name = "book") const {
    auto books = call(*sandbox, "list_address_books_cmd", {{"accountId", account_id}});
    if (!books.value.is_array()) return "";
    for (const auto& b : books.value)
      if (b.is_object() && b.value("url", "").find("/" + name + "/") != std::string::npos) return b.value("id", "");
    return "";
  }

  // The address book `book` (as the card store's seed takes one) alone on the server, synced until the program lists
  // it: its id, or "" when it was not listed within 30 s.
  std::string seed_book(const Json& book) {
    fake.control("POST", "/__fake/dav/cards/seed", {{"books", Json::array({book})}});
    const std::string name = book.value("name", "book");
    std::string id;
    (void)eventually([&] {
      (void)call(*sandbox, "sync_contacts_cmd", {{"accountId", account_id}});
      id = book_id(name);
      return !id.empty();
    }, std::chrono::seconds(30));
    return id;
  }

  // One calendar "work" on the server with these resources (name -> text).
  void seed(const Json& resources, const std::string& name = "work") {
    fake.control("POST", "/__fake/dav/seed",
                 {{"calendars", {{{"name", name}, {"displayname", name}, {"resources", resources}}}}});
  }
  Called sync() const { return call(*sandbox, "sync_calendars", {{"accountId", account_id}}); }
  // The calendars on the server: name -> {"ctag", "resources": name -> {"etag", "data"}}.
  Json server() const { return fake.control("GET", "/__fake/dav/state")["calendars"]; }
  // The first sync lists the server's calendars; the page then switches the one named on.
  std::string switch_on(const std::string& name = "work") {
    auto listed = sync();
    EXPECT_EQ(listed.code, 0) << listed.value.dump();
    auto calendars = call(*sandbox, "list_calendars", {{"accountId", account_id}});
    std::string id;
    for (const auto& c : calendars.value)
      if (c.is_object() && c.value("url", "").find("/" + name + "/") != std::string::npos) id = c.value("id", "");
    EXPECT_FALSE(id.empty()) << calendars.value.dump();
    if (id.empty()) return id;
    auto on = call(*sandbox, "set_calendar_sync", {{"calendarId", id}, {"sync", true}});
    EXPECT_EQ(on.code, 0) << on.value.dump();
    return id;
  }
  // The page's edit of an event's title, the rest as the event is shown.
  Called retitle_event(const std::string& id, const std::string& summary) const {
    auto event = call(*sandbox, "get_event", {{"eventId", id}});
    if (event.code != 0) return event;
    Json request = {{"event_id", id}, {"summary", summary}, {"dtstart", event.value["dtstart"]},
                    {"dtend", event.value["dtend"]}, {"all_day", false}, {"alarms", Json::array()},
                    {"attendees", Json::array()}};
    return call(*sandbox, "update_event", {{"accountId", account_id}, {"request", request}});
  }
  // Two calendars switched on and pulled once: where an item moves from and where to.
  void switch_on_source_and_target(const std::string& from, const std::string& to) {
    source = switch_on(from);
    target = switch_on(to);
    ASSERT_FALSE(source.empty());
    ASSERT_FALSE(target.empty());
    auto synced = sync();
    ASSERT_EQ(synced.code, 0) << synced.value.dump();
  }
  // The calendars a move goes between: "from" holding `text` as ev.ics, "to" empty, both switched on and pulled.
  void seed_move_calendars(const std::string& text) {
    fake.control("POST", "/__fake/dav/seed",
                 {{"calendars", {{{"name", "from"}, {"displayname", "From"},
                                  {"resources", Json::array({{{"name", "ev.ics"}, {"data", text}}})}},
                                 {{"name", "to"}, {"displayname", "To"}, {"resources", Json::array()}}}}});
    switch_on_source_and_target("from", "to");
  }
  // The calendars a move goes between, of the `components` given: "from" holding these resources, "to" empty.
  void seed_from_and_to(const Json& from, const Json& components) {
    fake.control("POST", "/__fake/dav/seed",
                 {{"calendars", {{{"name", "from"}, {"displayname", "From"}, {"components", components},
                                  {"resources", from}},
                                 {{"name", "to"}, {"displayname", "To"}, {"components", components},
                                  {"resources", Json::array()}}}}});
  }
  // A file the user picked in the save panel, so that a command may write it.
  std::filesystem::path picked_save_path(const std::string& name) {
    const auto path = dir.path() / name;
    std::ofstream(dir.path() / "panel-paths.txt", std::ios::trunc) << path.string() << "\n";
    auto picked = call(*sandbox, "pick_save_file_path", {{"defaultFileName", name}});
    EXPECT_EQ(picked.code, 0) << picked.value.dump();
    return path;
  }
  std::string q(const std::string& sql) const {
    auto conn = open_app_db(*sandbox, std::chrono::milliseconds(5000));
    return scalar(conn, sql);
  }
  // A to-do or an event as the page's listings show it; an empty object for one that is not listed.
  Json listed_todo(const std::string& id) const {
    for (const auto& t : call(*sandbox, "list_todos_cmd", {{"accountId", account_id}}).value)
      if (t.value("id", "") == id) return t;
    return Json::object();
  }
  Json listed_event(const std::string& id) const {
    const Json request{{"account_id", account_id}, {"start", "2027-01-01T00:00:00Z"}, {"end", "2027-02-01T00:00:00Z"}};
    for (const auto& e : call(*sandbox, "list_events", {{"request", request}}).value)
      if (e.value("id", "") == id) return e;
    return Json::object();
  }
  // The id a create command answered with.
  static std::string id_of(const Called& made) {
    return made.value.is_string() ? made.value.get<std::string>() : made.value.value("id", "");
  }
  // The events the program pushed to the page since the instance started, as one text.
  std::string event_lines() const { return events->out(); }

  // More of the program's environment, set by a test's constructor. The first tokens follow the passes a second
  // after they end unless a test says otherwise.
  std::map<std::string, std::string> program_env{{"BRIMLET_DAV_FIRST_TOKEN_IDLE_MS", "1000"}};
  MailPeers peers;
  brimlet::test::TempDir dir;
  FakeZeph fake;
  std::unique_ptr<Sandbox> sandbox;
  std::unique_ptr<Process> instance;
  std::unique_ptr<Process> events;
  std::string email, account_id;
  std::string source, target;  // calendar ids, after switch_on_source_and_target
};

// How often `what` stands in `text`.
inline int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A small event of its own UID.
inline std::string one_event(const std::string& uid, const std::string& summary, const std::string& extra = "") {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTAMP:20270101T000000Z\r\nDTSTART:20270105T090000Z\r\nDTEND:20270105T100000Z\r\nSUMMARY:" + summary +
         "\r\n" + extra + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

}  // namespace brimlet::testing
