// An edit that meets another client's copy (412, the copy read whole) loses to it; the program is killed right after
// that verdict, before any pull could bring the copy. The rows the program left must hold the copy it read, its text
// and ETag (never the dropped edit listed clean without one), the conflict must have been told before the pull that
// never ends (a kill during it would otherwise lose the edit without a word), and the user's next edit, made after
// the restart over that copy, must go out under its ETag and land, with the one conflict told once. For an event, a
// to-do and a card, against the fake backend's DAV side, whose scripts keep every pull after the verdict from
// answering.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "integration/calendar_sync/fake_dav_program.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Only the UID and the summary vary. The UID must be the row's own, so that the text reads as a
// newer copy of the same to-do. DUE has no zone, like the "due" the test sends.
std::string one_todo(const std::string& uid, const std::string& summary) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VTODO\r\nUID:" + uid +
         "\r\nDTSTAMP:20270101T000000Z\r\nDUE:20270105T090000\r\nSUMMARY:" + summary +
         "\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
}

// The steps depend on their order: an item is pushed and has its ETag, the other client replaces
// it, pulls are held, the edit is refused, the program is killed, then restarted on the same
// sandbox.
class ServerWonThenKilled : public FakeDavProgram {
 protected:
  void start_calendar() {
    sign_in();
    // One calendar takes both VEVENT and VTODO, so the event and to-do tests can share this setup.
    // It is seeded before switch_on() so that it is there to be found.
    fake.control("POST", "/__fake/dav/seed",
                 {{"calendars",
                   {{{"name", "work"}, {"displayname", "work"}, {"components", Json::array({"VEVENT", "VTODO"})},
                     {"resources", Json::array()}}}}});
    calendar = switch_on();
    // A failed ASSERT leaves only this helper, hence the ASSERT_NO_FATAL_FAILURE around its calls.
    ASSERT_FALSE(calendar.empty());
  }
  // The calendar's only resource, replaced by another client's text (a new ETag); its name and that ETag.
  std::pair<std::string, std::string> other_client_writes(const std::string& text) {
    std::string name;
    // Kept in a named variable because items() refers into the Json it is called on; a temporary
    // from server() could be gone before the loop body runs.
    const Json held = server();
    for (const auto& [resource, _] : held["work"]["resources"].items()) name = resource;
    // EXPECT, not ASSERT, because ASSERT needs a function returning void. Callers stop on an empty
    // ETag instead.
    EXPECT_FALSE(name.empty());
    // The resource keeps its name, so the program's next PUT goes to the same path and meets the
    // changed ETag there.
    fake.control("POST", "/__fake/dav/seed",
                 {{"calendars",
                   {{{"name", "work"}, {"displayname", "work"}, {"components", Json::array({"VEVENT", "VTODO"})},
                     {"resources", Json::array({{{"name", name}, {"data", text}}})}}}}});
    return {name, server()["work"]["resources"][name].value("etag", "")};
  }
  // No pull after the verdict answers: what the rows hold at the kill is what the verdict wrote.
  void hold_pulls(const std::string& prefix) {
    // PUT is not held, so the edit still gets its 412. The scripts stay in force until
    // kill_program() clears them.
    for (const char* method : {"PROPFIND", "REPORT"})
      fake.script(FakeMatch{.method = method, .path = prefix}, {{.hang = true, .times = 0}});
  }
  void kill_program() {
    // SIGKILL cannot be caught, so no shutdown code gets to write or tell anything more.
    ASSERT_EQ(::kill(instance->pid(), SIGKILL), 0);
    ASSERT_TRUE(instance->wait(10s));
    // Cleared once the process is gone: earlier, a pull of the living program could be answered
    // and bring the copy by itself.
    fake.clear_scripts();
  }
  void restart() {
    instance = testing::start(*sandbox, "instance-after-kill");
    // A new listener starts with no lines, so failures_told() counts from zero after the restart.
    // The wait for its subscription matters: a conflict told before it would go unseen, and a
    // count of 0 would prove nothing.
    events = std::make_unique<Process>(*sandbox, std::vector<std::string>{"events"}, "events-after-kill");
    ASSERT_TRUE(wait_for_subscription(*sandbox, *events)) << events->err();
  }
  // The If-Match of every PUT to `path`, in order.
  std::vector<std::string> if_matches(const std::string& path) const {
    // A PUT without the header is kept as "-", so a push without a condition shows up in the list
    // instead of vanishing from it.
    std::vector<std::string> out;
    for (const auto& r : fake.journal())
      if (r.method == "PUT" && r.path == path) out.push_back(r.header("If-Match").value_or("-"));
    return out;
  }
  int failures_told(const std::string& event, const std::string& id_key, const std::string& id) const {
    int n = 0;
    // The name is compared first, so the payload is looked into only for events of the wanted
    // kind. The id's key differs: "resource_id" for calendar items, "contact_id" for cards.
    for (const auto& e : testing::event_lines(*events))
      if (e.value("event", "") == event && e["payload"].value(id_key, "") == id) ++n;
    return n;
  }

  // The id switch_on() gave, set by start_calendar(); the card test leaves it empty.
  std::string calendar;
};

TEST_F(ServerWonThenKilled, AnEventKeepsTheCopyReadAndTheNextEditGoesOverIt) {
  ASSERT_NO_FATAL_FAILURE(start_calendar());
  const Json request{{"calendar_id", calendar}, {"summary", "Draft"}, {"dtstart", "2027-01-05T09:00:00Z"},
                     {"dtend", "2027-01-05T10:00:00Z"}, {"all_day", false}, {"alarms", Json::array()},
                     {"attendees", Json::array()}};
  const auto created = call(*sandbox, "create_event", {{"accountId", account_id}, {"request", request}});
  ASSERT_EQ(created.code, 0) << created.value.dump();
  const std::string id = created.value;
  // Queries the database anew at each call, so it serves for polling and also reads the rows while
  // the program is dead.
  const auto row = [&](const std::string& what) { return q("SELECT " + what + " FROM events WHERE id = '" + id + "'"); };
  // Until the create is pushed there is no resource for the other client to replace.
  ASSERT_TRUE(eventually([&] { return row("push_status") == "ok"; }, 20s));
  const auto [name, theirs] = other_client_writes(one_event(row("uid"), "Theirs"));
  ASSERT_FALSE(theirs.empty());

  // Set before the edit, so that no pull can slip in between the verdict and the kill.
  hold_pulls("/dav/home/user/work/*");
  ASSERT_EQ(retitle_event(id, "Mine").code, 0);
  ASSERT_TRUE(eventually([&] { return row("push_status") == "failed_conflict"; }, 20s)) << row("push_status");
  ASSERT_TRUE(eventually([&] { return failures_told("db:calendar_sync_failed", "resource_id", id) == 1; }, 20s))
      << "the conflict waits for the pull: " << event_lines();
  ASSERT_NO_FATAL_FAILURE(kill_program());
  // In SQL, joining NULL to text gives NULL, so COALESCE keeps a missing ETag visible: a dropped
  // edit listed clean would read "Mine 0 -" instead of "Theirs 0 " and the ETag.
  EXPECT_EQ(row("summary || ' ' || dirty || ' ' || COALESCE(etag, '-')"), "Theirs 0 " + theirs);

  ASSERT_NO_FATAL_FAILURE(restart());
  ASSERT_EQ(retitle_event(id, "Mine again").code, 0);
  const std::string path = "/dav/home/user/work/" + name;
  ASSERT_TRUE(eventually([&] { return row("push_status") == "ok"; }, 20s)) << row("push_status");
  EXPECT_NE(server()["work"]["resources"][name].value("data", "").find("SUMMARY:Mine again\r\n"), std::string::npos);
  const auto sent = if_matches(path);
  ASSERT_FALSE(sent.empty());
  // The last PUT is the edit made after the restart. Earlier ones are the create and the refused
  // edit, which went out before the row had this ETag.
  EXPECT_EQ(sent.back(), theirs);
  EXPECT_EQ(failures_told("db:calendar_sync_failed", "resource_id", id), 0) << "told after the restart";
}

TEST_F(ServerWonThenKilled, AToDoKeepsTheCopyReadAndTheNextEditGoesOverIt) {
  ASSERT_NO_FATAL_FAILURE(start_calendar());
  // Sends the due time and priority along with the summary, unchanged from the create, so the
  // edits differ in the summary alone.
  const auto edit = [&](const std::string& todo, const std::string& summary) {
    const Json request{{"todo_id", todo}, {"summary", summary}, {"due", "2027-01-05T09:00:00"}, {"priority", 0}};
    return call(*sandbox, "update_todo_cmd", {{"accountId", account_id}, {"request", request}});
  };
  const Json request{{"calendar_id", calendar}, {"summary", "Report"}, {"due", "2027-01-05T09:00:00"}, {"priority", 0}};
  const auto created = call(*sandbox, "create_todo", {{"accountId", account_id}, {"request", request}});
  ASSERT_EQ(created.code, 0) << created.value.dump();
  const std::string id = created.value;
  const auto row = [&](const std::string& what) { return q("SELECT " + what + " FROM todos WHERE id = '" + id + "'"); };
  ASSERT_TRUE(eventually([&] { return row("push_status") == "ok"; }, 20s));
  const auto [name, theirs] = other_client_writes(one_todo(row("uid"), "Theirs"));
  ASSERT_FALSE(theirs.empty());

  hold_pulls("/dav/home/user/work/*");
  ASSERT_EQ(edit(id, "Mine").code, 0);
  ASSERT_TRUE(eventually([&] { return row("push_status") == "failed_conflict"; }, 20s)) << row("push_status");
  ASSERT_TRUE(eventually([&] { return failures_told("db:calendar_sync_failed", "resource_id", id) == 1; }, 20s))
      << "the conflict waits for the pull: " << event_lines();
  ASSERT_NO_FATAL_FAILURE(kill_program());
  EXPECT_EQ(row("summary || ' ' || dirty || ' ' || COALESCE(etag, '-')"), "Theirs 0 " + theirs);

  ASSERT_NO_FATAL_FAILURE(restart());
  ASSERT_EQ(edit(id, "Mine again").code, 0);
  ASSERT_TRUE(eventually([&] { return row("push_status") == "ok"; }, 20s)) << row("push_status");
  EXPECT_NE(server()["work"]["resources"][name].value("data", "").find("SUMMARY:Mine again\r\n"), std::string::npos);
  const auto sent = if_matches("/dav/home/user/work/" + name);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), theirs);
  EXPECT_EQ(failures_told("db:calendar_sync_failed", "resource_id", id), 0) << "told after the restart";
}

TEST_F(ServerWonThenKilled, ACardKeepsTheCopyReadAndTheNextEditGoesOverIt) {
  sign_in(true);
  const std::string book = seed_book({{"name", "book"}, {"displayname", "Book"}});
  ASSERT_FALSE(book.empty());
  const Json request = {{"address_book_id", book}, {"display_name", "Sora Kim"}, {"fields", Json::array()}};
  const auto created = call(*sandbox, "create_contact_cmd", {{"accountId", account_id}, {"request", request}});
  ASSERT_EQ(created.code, 0) << created.value.dump();
  const std::string id = created.value;
  const auto row = [&](const std::string& what) {
    return q("SELECT " + what + " FROM raw_contacts WHERE id = '" + id + "'");
  };
  ASSERT_TRUE(eventually([&] { return row("push_status") == "ok"; }, 20s));
  // The lambda returns by value, so the cards are a copy that outlives the answer they came from,
  // and each call asks the server again.
  const auto cards = [&] { return fake.control("GET", "/__fake/dav/cards/state")["books"]["book"]; };
  std::string name;
  const Json held = cards();
  for (const auto& [card, _] : held.items()) name = card;
  ASSERT_FALSE(name.empty());
  const std::string uid = row("uid");
  // Same card name and UID, new text. FN is what the row's display_name must show after the
  // verdict.
  fake.control("POST", "/__fake/dav/cards/seed",
               {{"books", {{{"name", "book"}, {"displayname", "Book"},
                            {"cards", {{{"name", name},
                                        {"data", "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid +
                                                     "\r\nFN:Sora Theirs\r\nN:Theirs;Sora;;;\r\nEND:VCARD\r\n"}}}}}}}});
  const std::string theirs = cards()[name].value("etag", "");
  ASSERT_FALSE(theirs.empty());

  const auto rename = [&](const std::string& display) {
    return call(*sandbox, "update_contact_cmd",
                {{"accountId", account_id}, {"contactId", id}, {"request", {{"display_name", display}}}});
  };
  // The pattern starts above the book, so requests on the book's own path and those on its cards
  // are both held.
  hold_pulls("/dav/cards/user/*");
  ASSERT_EQ(rename("Sora Mine").code, 0);
  ASSERT_TRUE(eventually([&] { return row("push_status") == "failed_conflict"; }, 20s)) << row("push_status");
  ASSERT_TRUE(eventually([&] { return failures_told("db:contact_sync_failed", "contact_id", id) == 1; }, 20s))
      << "the conflict waits for the pull: " << event_lines();
  ASSERT_NO_FATAL_FAILURE(kill_program());
  EXPECT_EQ(row("display_name || ' ' || dirty || ' ' || COALESCE(etag, '-')"), "Sora Theirs 0 " + theirs);

  ASSERT_NO_FATAL_FAILURE(restart());
  ASSERT_EQ(rename("Sora Again").code, 0);
  ASSERT_TRUE(eventually([&] { return row("push_status") == "ok"; }, 20s)) << row("push_status");
  // The closing line break in the searched text makes the whole name match, not just its
  // beginning.
  EXPECT_NE(cards()[name].value("data", "").find("FN:Sora Again\r\n"), std::string::npos) << cards().dump();
  const auto sent = if_matches("/dav/cards/user/book/" + name);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), theirs);
  // Together with the one counted before the kill, this makes one telling in all.
  EXPECT_EQ(failures_told("db:contact_sync_failed", "contact_id", id), 0) << "told after the restart";
}

}  // namespace
}  // namespace brimlet::testing
