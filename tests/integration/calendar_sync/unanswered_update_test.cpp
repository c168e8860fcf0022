// An edit whose PUT the server carried out but never answered (the program killed while it was on the wire), and a
// second edit made meanwhile: after the restart the second edit reaches the server over our own first one, without
// a conflict, for an event and a to-do alike. When another client changed the item instead (the same UID, another
// text), the server's copy still wins. Against the fake backend's DAV side, whose scripts hold the first PUT's answer
// and answer with statuses whose texts mislead.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "integration/calendar_sync/fake_dav_program.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

const FakeMatch kPuts{.method = "PUT", .path = "/dav/home/user/work/*"};

class UnansweredUpdate : public FakeDavProgram {
 protected:
  // A calendar "work" of events and to-dos, switched on and pulled.
  void start() {
    sign_in();
    fake.control("POST", "/__fake/dav/seed",
                 {{"calendars",
                   {{{"name", "work"}, {"displayname", "work"}, {"components", Json::array({"VEVENT", "VTODO"})}, {"resources", Json::array()}}}}});
    calendar = switch_on();
    ASSERT_FALSE(calendar.empty());
  }
  Called create_event(const std::string& summary) const {
    const Json request{{"calendar_id", calendar}, {"summary", summary}, {"dtstart", "2027-01-05T09:00:00Z"},
                       {"dtend", "2027-01-05T10:00:00Z"}, {"all_day", false}, {"alarms", Json::array()},
                       {"attendees", Json::array()}};
    return call(*sandbox, "create_event", {{"accountId", account_id}, {"request", request}});
  }
  Called edit_event(const std::string& id, const std::string& summary) const {
    const Json request{{"event_id", id}, {"summary", summary}, {"dtstart", "2027-01-05T09:00:00Z"},
                       {"dtend", "2027-01-05T10:00:00Z"}, {"all_day", false}, {"alarms", Json::array()},
                       {"attendees", Json::array()}};
    return call(*sandbox, "update_event", {{"accountId", account_id}, {"request", request}});
  }
  Called create_todo(const std::string& summary) const {
    const Json request{{"calendar_id", calendar}, {"summary", summary}, {"due", "2027-01-05T09:00:00"}, {"priority", 0}};
    return call(*sandbox, "create_todo", {{"accountId", account_id}, {"request", request}});
  }
  Called edit_todo(const std::string& id, const std::string& summary) const {
    const Json request{{"todo_id", id}, {"summary", summary}, {"due", "2027-01-05T09:00:00"}, {"priority", 0}};
    return call(*sandbox, "update_todo_cmd", {{"accountId", account_id}, {"request", request}});
  }
  // The texts the server holds for the calendar, one after another.
  std::string server_texts() const {
    const Json held = server();
    std::string out;
    for (const auto& [name, resource] : held["work"]["resources"].items()) out += resource.value("data", "");
    return out;
  }
  bool server_holds(const std::string& summary) const {
    return server_texts().find("SUMMARY:" + summary + "\r\n") != std::string::npos;
  }
  std::vector<Json> failures_for(const std::string& id) const {
    std::vector<Json> out;
    for (const auto& e : event_lines_of(*events))
      if (e.value("event", "") == "db:calendar_sync_failed" && e["payload"].value("resource_id", "") == id)
        out.push_back(e["payload"]);
    return out;
  }
  static std::vector<Json> event_lines_of(const Process& p) { return testing::event_lines(p); }
  // The program killed, and started again with a new listener for its events.
  void kill_and_restart() {
    ASSERT_EQ(::kill(instance->pid(), SIGKILL), 0);
    ASSERT_TRUE(instance->wait(10s));
    fake.clear_scripts();
    instance = testing::start(*sandbox, "instance-" + std::to_string(++restarts));
    events = std::make_unique<Process>(*sandbox, std::vector<std::string>{"events"}, "events-" + std::to_string(restarts));
    ASSERT_TRUE(wait_for_subscription(*sandbox, *events)) << events->err();
  }
  // The first edit's PUT is carried out and never answered; the second edit is made while it waits.
  void cut_first_of_two_edits(const std::function<Called(const std::string&)>& edit, const std::string& first,
                              const std::string& second) {
    fake.script(kPuts, {{.hang = true, .apply = true}});
    const auto sent = edit(first);
    ASSERT_EQ(sent.code, 0) << sent.value.dump();
    ASSERT_TRUE(eventually([&] { return server_holds(first); }, 20s)) << server_texts();
    const auto queued = edit(second);
    ASSERT_EQ(queued.code, 0) << queued.value.dump();
    ASSERT_NO_FATAL_FAILURE(kill_and_restart());
  }

  std::string calendar;
  int restarts = 0;
};

TEST_F(UnansweredUpdate, AnEventsSecondEditGoesOverItsOwnUnansweredFirstAfterAKill) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto created = create_event("Draft");
  ASSERT_EQ(created.code, 0) << created.value.dump();
  const std::string id = created.value;
  ASSERT_TRUE(eventually([&] { return q("SELECT push_status FROM events WHERE id = '" + id + "'") == "ok"; }, 20s));

  ASSERT_NO_FATAL_FAILURE(cut_first_of_two_edits([&](const std::string& s) { return edit_event(id, s); },
                                                  "First edit", "Second edit"));
  for (int pass = 0; pass < 2; ++pass) {
    const auto synced = sync();
    ASSERT_EQ(synced.code, 0) << synced.value.dump();
  }
  EXPECT_TRUE(server_holds("Second edit")) << server_texts();
  EXPECT_FALSE(server_holds("First edit")) << server_texts();
  const auto shown = call(*sandbox, "get_event", {{"eventId", id}});
  ASSERT_EQ(shown.code, 0) << shown.value.dump();
  EXPECT_EQ(shown.value.value("summary", ""), "Second edit");
  EXPECT_EQ(q("SELECT dirty || ' ' || COALESCE(push_status, '-') FROM events WHERE id = '" + id + "'"), "0 ok");
  EXPECT_TRUE(failures_for(id).empty()) << event_lines();
}

TEST_F(UnansweredUpdate, AToDosSecondEditGoesOverItsOwnUnansweredFirstAfterAKill) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto created = create_todo("Report");
  ASSERT_EQ(created.code, 0) << created.value.dump();
  const std::string id = created.value;
  ASSERT_TRUE(eventually([&] { return q("SELECT push_status FROM todos WHERE id = '" + id + "'") == "ok"; }, 20s));

  ASSERT_NO_FATAL_FAILURE(cut_first_of_two_edits([&](const std::string& s) { return edit_todo(id, s); },
                                                  "Report v1", "Report v2"));
  for (int pass = 0; pass < 2; ++pass) {
    const auto synced = sync();
    ASSERT_EQ(synced.code, 0) << synced.value.dump();
  }
  EXPECT_TRUE(server_holds("Report v2")) << server_texts();
  EXPECT_FALSE(server_holds("Report v1")) << server_texts();
  EXPECT_EQ(q("SELECT summary || ' ' || dirty FROM todos WHERE id = '" + id + "'"), "Report v2 0");
  EXPECT_TRUE(failures_for(id).empty()) << event_lines();
}

// Our first edit never reached the server (its PUT held unanswered without being carried out); another client
// changed the event meanwhile. After the restart the second edit meets a copy that is neither of ours: the server
// wins, and the page hears of the conflict.
TEST_F(UnansweredUpdate, AnotherClientsEditOfTheSameUidStillWinsOverTheSecondEdit) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto created = create_event("Draft");
  ASSERT_EQ(created.code, 0) << created.value.dump();
  const std::string id = created.value;
  ASSERT_TRUE(eventually([&] { return q("SELECT push_status FROM events WHERE id = '" + id + "'") == "ok"; }, 20s));
  const std::string uid = q("SELECT uid FROM events WHERE id = '" + id + "'");
  std::string name;
  const Json held = server();
  for (const auto& [resource, _] : held["work"]["resources"].items()) name = resource;
  ASSERT_FALSE(name.empty());

  fake.script(kPuts, {{.hang = true}});
  const auto first = edit_event(id, "First edit");
  ASSERT_EQ(first.code, 0) << first.value.dump();
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : fake.journal())
      if (r.method == "PUT" && r.path.starts_with("/dav/home/user/work/")) return true;
    return false;
  }, 20s));
  // The other client's copy: the same UID, its own title, a new ETag.
  fake.control("POST", "/__fake/dav/seed",
               {{"calendars",
                 {{{"name", "work"}, {"displayname", "work"}, {"components", Json::array({"VEVENT", "VTODO"})},
                   {"resources", Json::array({{{"name", name}, {"data", one_event(uid, "Theirs")}}})}}}}});
  const auto second = edit_event(id, "Second edit");
  ASSERT_EQ(second.code, 0) << second.value.dump();
  ASSERT_NO_FATAL_FAILURE(kill_and_restart());

  for (int pass = 0; pass < 2; ++pass) {
    const auto synced = sync();
    ASSERT_EQ(synced.code, 0) << synced.value.dump();
  }
  EXPECT_TRUE(server_holds("Theirs")) << server_texts();
  EXPECT_FALSE(server_holds("Second edit")) << server_texts();
  EXPECT_EQ(q("SELECT summary || ' ' || dirty FROM events WHERE id = '" + id + "'"), "Theirs 0");
  const auto heard = failures_for(id);
  ASSERT_EQ(heard.size(), 1u) << event_lines();
  EXPECT_EQ(heard[0].value("status", 0), 412) << heard[0].dump();
}

// The same for a card: the fake's address book, its first edit's PUT carried out and never answered.
TEST_F(UnansweredUpdate, ACardsSecondEditGoesOverItsOwnUnansweredFirstAfterAKill) {
  const std::string origin = fake.origin();
  const int port = std::stoi(origin.substr(origin.rfind(':') + 1));
  fake.control("POST", "/__fake/dav/cards/seed", {{"books", {{{"name", "book"}, {"displayname", "Book"}}}}});
  fake.set_appconfig(email, Json::array({{{"appconfig_id", 7},
                                          {"AppServiceHosts", "127.0.0.1"},
                                          {"AppServicePort", peers.imaps_port},
                                          {"AppCardDAVConfiguration", {{"ServerAddress", "127.0.0.1"}, {"ServerPort", port}}}}}));
  auto answer = call(*sandbox, "login", {{"request", {{"email", email}, {"password", "mailpw"}}}});
  ASSERT_EQ(answer.code, 0) << answer.value.dump();
  account_id = answer.value["account_id"];
  const auto contacts_sync = [&] { return call(*sandbox, "sync_contacts_cmd", {{"accountId", account_id}}); };
  std::string book;
  ASSERT_TRUE(eventually([&] {
    (void)contacts_sync();
    const auto books = call(*sandbox, "list_address_books_cmd", {{"accountId", account_id}}).value;
    if (books.is_array() && books.size() == 1 && books[0].is_object()) book = books[0].value("id", "");
    return !book.empty();
  }, 30s));
  const auto cards = [&] {
    const Json held = fake.control("GET", "/__fake/dav/cards/state");
    std::string out;
    for (const auto& [name, card] : held["books"]["book"].items()) out += card.value("data", "");
    return out;
  };
  const Json request = {{"address_book_id", book},
                        {"display_name", "Sora Kim"},
                        {"fields", Json::array({{{"type", "email"}, {"label", "work"}, {"address", "sora@x.test"}}})}};
  const auto created = call(*sandbox, "create_contact_cmd", {{"accountId", account_id}, {"request", request}});
  ASSERT_EQ(created.code, 0) << created.value.dump();
  const std::string id = created.value;
  ASSERT_TRUE(eventually([&] { return cards().find("FN:Sora Kim\r\n") != std::string::npos; }, 20s)) << cards();
  ASSERT_TRUE(eventually([&] { return q("SELECT push_status FROM raw_contacts WHERE id = '" + id + "'") == "ok"; }, 20s));

  const auto rename = [&](const std::string& name) {
    return call(*sandbox, "update_contact_cmd",
                {{"accountId", account_id}, {"contactId", id}, {"request", {{"display_name", name}}}});
  };
  fake.script(FakeMatch{.method = "PUT", .path = "/dav/cards/user/book/*"}, {{.hang = true, .apply = true}});
  const auto first = rename("Sora Lee");
  ASSERT_EQ(first.code, 0) << first.value.dump();
  ASSERT_TRUE(eventually([&] { return cards().find("FN:Sora Lee\r\n") != std::string::npos; }, 20s)) << cards();
  const auto second = rename("Sora Park");
  ASSERT_EQ(second.code, 0) << second.value.dump();
  ASSERT_NO_FATAL_FAILURE(kill_and_restart());

  for (int pass = 0; pass < 2; ++pass) {
    const auto synced = contacts_sync();
    ASSERT_EQ(synced.code, 0) << synced.value.dump();
  }
  EXPECT_NE(cards().find("FN:Sora Park\r\n"), std::string::npos) << cards();
  EXPECT_EQ(cards().find("FN:Sora Lee\r\n"), std::string::npos) << cards();
  const auto listed = call(*sandbox, "list_contacts_cmd", {{"accountId", account_id}}).value;
  ASSERT_TRUE(listed.is_array()) << listed.dump();
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0].value("display_name", ""), "Sora Park");
  EXPECT_EQ(q("SELECT COALESCE(push_status, '-') FROM raw_contacts WHERE id = '" + id + "'"), "ok");
  for (const auto& e : event_lines_of(*events)) EXPECT_NE(e.value("event", ""), "db:contact_sync_failed") << e.dump();
}

// A 500 whose body quotes a 412 is a server error like any other: the edit stays unsent and is tried again, never
// dropped for the server's copy; a 404 with an odd reason phrase and body is a refusal for good.
TEST_F(UnansweredUpdate, AnAnswerIsDecidedByItsStatusWhateverItsTextSays) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto created = create_event("Draft");
  ASSERT_EQ(created.code, 0) << created.value.dump();
  const std::string id = created.value;
  ASSERT_TRUE(eventually([&] { return q("SELECT push_status FROM events WHERE id = '" + id + "'") == "ok"; }, 20s));
  const auto state = [&] { return q("SELECT dirty || ' ' || COALESCE(push_status, '-') FROM events WHERE id = '" + id + "'"); };

  fake.script(kPuts, {{.status = 500, .body = std::string("412 Precondition Failed"), .times = 0}});
  const auto edited = edit_event(id, "Kept");
  ASSERT_EQ(edited.code, 0) << edited.value.dump();
  ASSERT_TRUE(eventually([&] { return failures_for(id).size() == 1; }, 60s)) << event_lines();
  EXPECT_EQ(failures_for(id)[0].value("status", -1), 0) << failures_for(id)[0].dump();
  EXPECT_EQ(state(), "1 failed_transient");
  EXPECT_EQ(q("SELECT summary FROM events WHERE id = '" + id + "'"), "Kept");

  fake.clear_scripts();
  fake.script(kPuts, {{.status = 404, .body = std::string("HTTP 503 Service Unavailable: try again"), .times = 0}});
  const auto refused = edit_event(id, "Refused");
  ASSERT_EQ(refused.code, 0) << refused.value.dump();
  ASSERT_TRUE(eventually([&] { return failures_for(id).size() == 2; }, 60s)) << event_lines();
  EXPECT_EQ(failures_for(id)[1].value("status", -1), 404) << failures_for(id)[1].dump();
  EXPECT_EQ(state(), "1 failed_refused");

  // Once the server takes writes again the user's edit lands.
  fake.clear_scripts();
  const auto landed = edit_event(id, "Landed");
  ASSERT_EQ(landed.code, 0) << landed.value.dump();
  ASSERT_TRUE(eventually([&] { return server_holds("Landed"); }, 20s)) << server_texts();
}

}  // namespace
}  // namespace brimlet::testing
