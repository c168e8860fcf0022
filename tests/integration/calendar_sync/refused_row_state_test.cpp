// An event, a to-do and a contact the server refuses for good (403) are read back as refused, with the status, after
// the program restarts, by every read the page uses (the event and to-do listings and reads, the contact list, its
// search and the card); once the user's next change reaches the server the row reads as clean. The running program against the
// fake backend's DAV side (calendars and address books), its PUTs scripted.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "integration/calendar_sync/fake_dav_program.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Compared with a row's whole push_status object, so a missing, extra or differing key fails the
// test. The 403 is the status scripted for the PUTs below.
const Json kRefused = {{"state", "refused"}, {"status", 403}, {"out_of_date", false}};
// The status key has to be present and null: a row that reads as clean but still carries the old
// 403 does not match.
const Json kClean = {{"state", "clean"}, {"status", nullptr}, {"out_of_date", false}};

// The listed_ helpers read rows through the program's own commands, as the page does, while
// status_of looks straight into the database to tell when a push has been settled.
class RefusedRowState : public FakeDavProgram {
 protected:
  // The window is January 2027, which holds the event's start on 5 January. An event that isn't
  // listed comes back as JSON null, whose "push_status" is null too, so the comparisons fail
  // instead of throwing.
  Json listed_event(const std::string& id) const {
    const Json request{{"account_id", account_id}, {"start", "2027-01-01T00:00:00Z"}, {"end", "2027-02-01T00:00:00Z"}};
    for (const auto& e : call(*sandbox, "list_events", {{"request", request}}).value)
      if (e.value("id", "") == id) return e;
    return nullptr;
  }
  Json listed_todo(const std::string& id) const {
    for (const auto& t : call(*sandbox, "list_todos_cmd", {{"accountId", account_id}}).value)
      if (t.value("id", "") == id) return t;
    return nullptr;
  }
  // The book's list, or the search's answer for `query`.
  Json listed_contact(const std::string& id, const std::string& query = "") const {
    // One command serves both reads: without a query the key is left out altogether rather than
    // sent empty.
    Json args{{"accountId", account_id}};
    if (!query.empty()) args["query"] = query;
    for (const auto& c : call(*sandbox, "list_contacts_cmd", args).value)
      if (c.value("id", "") == id) return c;
    return nullptr;
  }
  // A NULL push_status would make the whole SQL concatenation NULL, hence the COALESCE: a dirty
  // row with no status reads "1 -", a refused one "1 failed_refused".
  std::string status_of(const std::string& table, const std::string& id) const {
    return q("SELECT dirty || ' ' || COALESCE(push_status, '-') FROM " + table + " WHERE id = '" + id + "'");
  }
};

TEST_F(RefusedRowState, ARefusedEventTodoAndContactReadAsRefusedWithTheStatusAfterARestart) {
  sign_in(true);
  // One calendar takes both component kinds, so the event and the to-do share a collection and a
  // single PUT pattern refuses both.
  fake.control("POST", "/__fake/dav/seed",
               {{"calendars", {{{"name", "work"}, {"displayname", "work"}, {"components", {"VEVENT", "VTODO"}},
                                {"resources", Json::array()}}}}});
  fake.control("POST", "/__fake/dav/cards/seed", {{"books", {{{"name", "book"}, {"displayname", "Book"},
                                                               {"cards", Json::array()}}}}});
  const std::string calendar = switch_on();
  ASSERT_FALSE(calendar.empty());
  ASSERT_EQ(sync().code, 0);
  // The pass is repeated until the book has a row here; its own answer is ignored, since the
  // book's id is what the next steps need.
  ASSERT_TRUE(eventually([&] {
    (void)call(*sandbox, "sync_contacts_cmd", {{"accountId", account_id}});
    return !book_id().empty();
  }, 30s)) << call(*sandbox, "list_address_books_cmd", {{"accountId", account_id}}).value.dump();
  const std::string book = book_id();
  ASSERT_EQ(call(*sandbox, "set_address_book_sync_cmd", {{"bookId", book}, {"enabled", true}}).code, 0);

  // Scripted before anything is created, so that no first PUT can get through. The refusals stay
  // in force across the restart, until clear_scripts.
  for (const char* path : {"/dav/home/user/work/*", "/dav/cards/user/book/*"})
    fake.script(FakeMatch{.method = "PUT", .path = path},
                {{.status = 403, .body = std::string("not yours to write"), .times = 0}});
  const Json event_request{{"calendar_id", calendar}, {"summary", "Planning"}, {"dtstart", "2027-01-05T09:00:00Z"},
                           {"dtend", "2027-01-05T10:00:00Z"}, {"all_day", false}, {"alarms", Json::array()},
                           {"attendees", Json::array()}};
  const auto event = call(*sandbox, "create_event", {{"accountId", account_id}, {"request", event_request}});
  ASSERT_EQ(event.code, 0) << event.value.dump();
  // The id is taken from a bare string or from an object's "id", whichever the command answers.
  const std::string event_id = event.value.is_string() ? event.value.get<std::string>() : event.value.value("id", "");
  const Json todo_request{{"calendar_id", calendar}, {"summary", "File the report"}, {"priority", 0}};
  const auto todo = call(*sandbox, "create_todo", {{"accountId", account_id}, {"request", todo_request}});
  ASSERT_EQ(todo.code, 0) << todo.value.dump();
  const std::string todo_id = todo.value.is_string() ? todo.value.get<std::string>() : todo.value.value("id", "");
  const Json contact_request{{"address_book_id", book}, {"display_name", "Ada Lovelace"},
                             {"fields", Json::array({{{"type", "email"}, {"label", "work"}, {"address", "ada@x.test"}}})}};
  const auto contact = call(*sandbox, "create_contact_cmd", {{"accountId", account_id}, {"request", contact_request}});
  ASSERT_EQ(contact.code, 0) << contact.value.dump();
  const std::string contact_id = contact.value.get<std::string>();
  // All three refusals must be stored before the program stops, or the reads after the restart
  // could meet a row whose push was still pending. The leading 1 is the dirty flag: the user's
  // change is kept although the server refused it.
  ASSERT_TRUE(eventually([&] {
    return status_of("events", event_id) == "1 failed_refused" && status_of("todos", todo_id) == "1 failed_refused" &&
           status_of("raw_contacts", contact_id) == "1 failed_refused";
  }, 30s)) << status_of("events", event_id) << " / " << status_of("todos", todo_id) << " / "
           << status_of("raw_contacts", contact_id);

  // The new process runs on the same sandbox, so it finds the rows the stopped one stored.
  instance->stop();
  instance = start(*sandbox, "restarted");
  ASSERT_TRUE(eventually([&] { return call(*sandbox, "get_event", {{"eventId", event_id}}).code == 0; }, 30s));
  EXPECT_EQ(listed_event(event_id)["push_status"], kRefused) << listed_event(event_id).dump();
  EXPECT_EQ(call(*sandbox, "get_event", {{"eventId", event_id}}).value["push_status"], kRefused);
  EXPECT_EQ(listed_todo(todo_id)["push_status"], kRefused) << listed_todo(todo_id).dump();
  EXPECT_EQ(listed_contact(contact_id)["push_status"], kRefused) << listed_contact(contact_id).dump();
  // "Lovelace" is part of the contact's display name, so this read goes through the search.
  EXPECT_EQ(listed_contact(contact_id, "Lovelace")["push_status"], kRefused) << listed_contact(contact_id, "Lovelace");
  EXPECT_EQ(call(*sandbox, "get_contact_cmd", {{"contactId", contact_id}}).value["push_status"], kRefused);

  // The user's next change goes out to a server that takes it now: the row reads as clean.
  fake.clear_scripts();
  ASSERT_EQ(retitle_event(event_id, "Planning, room 2").code, 0);
  // Polled because the command can answer before the PUT is done. Only the event is edited, so
  // only its row is expected to turn clean.
  ASSERT_TRUE(eventually([&] { return listed_event(event_id)["push_status"] == kClean; }, 20s))
      << listed_event(event_id).dump();
}

}  // namespace
}  // namespace brimlet::testing
