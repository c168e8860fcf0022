// An event, a to-do or a card that another client moved into another synced calendar or address book, edited by the
// user before the program learned of the move: the update meets 412 then 404 at the old address. (One that a move
// of ours carried there though the program was killed before its answer came is found there by the restart's pass,
// which starts at once, and the edit goes there under the version the move kept.) The
// edit follows the item to where the server has it when the copy there is the one the edit was made on, or a text of
// ours whose answer never came, and lands there (the UID listed once); a copy the other client changed after the
// move is not written over: the edit goes there and gives way to it as a conflict, the item listed once. The
// calendar home refuses a calendar-query, as a server may: each calendar is asked.
// The running program against the fake backend's DAV side.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "integration/calendar_sync/fake_dav_program.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

std::string todo_text(const std::string& uid, const std::string& summary) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\nBEGIN:VTODO\r\nUID:" + uid +
         "\r\nDTSTAMP:20270101T000000Z\r\nSUMMARY:" + summary + "\r\nX-OTHER-CLIENT:kept\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
}

std::string card_text(const std::string& uid, const std::string& name) {
  return "BEGIN:VCARD\r\nVERSION:4.0\r\nPRODID:-//Other//EN\r\nUID:" + uid + "\r\nFN:" + name + "\r\nN:" + name +
         ";;;;\r\nX-OTHER-CLIENT:kept\r\nEND:VCARD\r\n";
}

enum class Kind { todo, event, card };

// One item: its UID, its resource's name, and where it starts and is moved to on the server.
struct Item {
  Kind kind = Kind::todo;
  std::string uid, resource;
  bool card() const { return kind == Kind::card; }
  std::string from() const { return card() ? "book" : "from"; }
  std::string to() const { return card() ? "other" : "to"; }
  std::string table() const { return card() ? "raw_contacts" : kind == Kind::event ? "events" : "todos"; }
};

class MovedItemFollow : public FakeDavProgram {
 protected:
  void SetUp() override {
    FakeDavProgram::SetUp();
    if (IsSkipped()) return;
    sign_in(true);
    Json items = Json::array(), cards = Json::array();
    for (int i = 1; i <= 6; ++i) {
      const std::string n = std::to_string(i);
      items.push_back({{"name", "t" + n + ".ics"}, {"data", todo_text("follow-t" + n, "Errand " + n)}});
      cards.push_back({{"name", "c" + n + ".vcf"}, {"data", card_text("follow-c" + n, "Friend " + n)}});
    }
    for (int i = 1; i <= 3; ++i) {
      const std::string n = std::to_string(i);
      items.push_back({{"name", "e" + n + ".ics"},
                       {"data", one_event("follow-e" + n, "Meeting " + n, "X-OTHER-CLIENT:kept\r\n")}});
    }
    const Json components = Json::array({"VEVENT", "VTODO"});
    fake.control("POST", "/__fake/dav/seed",
                 {{"home_refuses_queries", true},
                  {"calendars", {{{"name", "from"}, {"displayname", "From"}, {"components", components}, {"resources", items}},
                                 {{"name", "to"}, {"displayname", "To"}, {"components", components},
                                  {"resources", Json::array()}}}}});
    fake.control("POST", "/__fake/dav/cards/seed",
                 {{"books", {{{"name", "book"}, {"displayname", "Book"}, {"cards", cards}},
                             {{"name", "other"}, {"displayname", "Other"}, {"cards", Json::array()}}}}});
    switch_on_source_and_target("from", "to");
    ASSERT_TRUE(eventually([&] {
      (void)sync_contacts();
      return !book_id("book").empty() && !book_id("other").empty();
    }, 30s)) << call(*sandbox, "list_address_books_cmd", {{"accountId", account_id}}).value.dump();
    for (const auto& name : {"book", "other"})
      ASSERT_EQ(call(*sandbox, "set_address_book_sync_cmd", {{"bookId", book_id(name)}, {"enabled", true}}).code, 0);
    ASSERT_EQ(sync_contacts().code, 0);
    ASSERT_EQ(q("SELECT COUNT(*) FROM todos WHERE uid LIKE 'follow-t%' AND dirty = 0"), "6");
    ASSERT_EQ(q("SELECT COUNT(*) FROM events WHERE uid LIKE 'follow-e%' AND dirty = 0"), "3");
    ASSERT_EQ(q("SELECT COUNT(*) FROM raw_contacts WHERE uid LIKE 'follow-c%' AND dirty = 0"), "6");
  }

  Called sync_contacts() const { return call(*sandbox, "sync_contacts_cmd", {{"accountId", account_id}}); }
  std::string id_of(const Item& item) const {
    return q("SELECT id FROM " + item.table() + " WHERE uid = '" + item.uid + "'");
  }
  // The calendar or book the row (the edited one, unless `edited` is false) stands in, by the server's name of it.
  std::string stands_in(const Item& item, bool edited = true) const {
    const std::string which = " WHERE uid = '" + item.uid + "'" + (edited ? " AND dirty = 1" : "");
    if (item.card()) {
      const std::string book = q("SELECT address_book_id FROM raw_contacts" + which);
      return book == book_id("other") ? "other" : book == book_id("book") ? "book" : "?" + book;
    }
    const std::string calendar = q("SELECT calendar_id FROM " + item.table() + which);
    return calendar == target ? "to" : calendar == source ? "from" : "?" + calendar;
  }
  // The server's text of the resource `name` in `collection`, or "" when it is not there.
  std::string on_server(const Item& item, const std::string& collection, const std::string& name,
                        const char* what = "data") const {
    const Json held = item.card() ? fake.control("GET", "/__fake/dav/cards/state")["books"][collection]
                                  : server()[collection]["resources"];
    if (!held.contains(name)) return "";
    return held[name].value(what, "");
  }
  Called edit(const Item& item, const std::string& title) const {
    if (item.card())
      return call(*sandbox, "update_contact_cmd",
                  {{"accountId", account_id}, {"contactId", id_of(item)}, {"request", {{"display_name", title}}}});
    if (item.kind == Kind::event) return retitle_event(id_of(item), title);
    const Json request{{"todo_id", id_of(item)}, {"summary", title}, {"priority", 0}};
    return call(*sandbox, "update_todo_cmd", {{"accountId", account_id}, {"request", request}});
  }
  std::string title_line(const Item& item, const std::string& title) const {
    return (item.card() ? "FN:" : "SUMMARY:") + title + "\r\n";
  }
  Called pass(const Item& item) const { return item.card() ? sync_contacts() : sync(); }
  // How often the page's listing shows the item's UID (a card's entries name their rows only).
  int listed(const Item& item) const {
    Json all;
    if (item.card()) {
      const std::string rows = "," + q("SELECT group_concat(id) FROM raw_contacts WHERE uid = '" + item.uid + "'") + ",";
      int n = 0;
      for (const auto& shown : call(*sandbox, "list_contacts_cmd", {{"accountId", account_id}}).value)
        n += shown.is_object() && rows.find("," + shown.value("id", "-") + ",") != std::string::npos ? 1 : 0;
      return n;
    }
    if (item.kind == Kind::event) {
      const Json request{{"account_id", account_id}, {"start", "2027-01-01T00:00:00Z"}, {"end", "2027-02-01T00:00:00Z"}};
      all = call(*sandbox, "list_events", {{"request", request}}).value;
    } else {
      all = call(*sandbox, "list_todos_cmd", {{"accountId", account_id}}).value;
    }
    int n = 0;
    for (const auto& shown : all) n += shown.is_object() && shown.value("uid", "") == item.uid ? 1 : 0;
    return n;
  }
  // Our own move of the item to the target, carried out by the server, the program killed before the answer came
  // and started again: nothing recorded the move, so the rows stay where they were until a pass lists the calendars
  // (the restart's own pass, started at once, may be doing so already).
  void move_cut_by_kill(const Item& item) {
    fake.script(FakeMatch{.method = "MOVE", .path = "/dav/home/user/from/" + item.resource}, {{.hang = true, .apply = true}});
    const bool event = item.kind == Kind::event;
    const Json request{{event ? "event_id" : "todo_id", id_of(item)}, {"target_calendar_id", target}};
    auto moving = std::async(std::launch::async, [this, event, request] {
      return call(*sandbox, event ? "move_event" : "move_todo", {{"request", request}});
    });
    const bool carried = eventually([&] { return !on_server(item, "to", item.uid + ".ics").empty(); }, 20s);
    ASSERT_EQ(::kill(instance->pid(), SIGKILL), 0);
    ASSERT_TRUE(instance->wait(10s));
    EXPECT_NE(moving.get().code, 0);
    ASSERT_TRUE(carried) << server().dump();
    fake.clear_scripts();
    instance = testing::start(*sandbox, "instance-" + std::to_string(++restarts));
    events = std::make_unique<Process>(*sandbox, std::vector<std::string>{"events"}, "events-" + std::to_string(restarts));
    ASSERT_TRUE(wait_for_subscription(*sandbox, *events)) << events->err();
  }
  int restarts = 0;
  // The push failures the page was told of for the item.
  std::vector<Json> failures(const Item& item) const {
    const std::string id = id_of(item);
    std::vector<Json> out;
    for (const auto& e : testing::event_lines(*events)) {
      const Json p = e.value("payload", Json::object());
      if (e.value("event", "") == "db:contact_sync_failed" && p.value("contact_id", "") == id) out.push_back(p);
      if (e.value("event", "") == "db:calendar_sync_failed" && p.value("resource_id", "") == id &&
          p.value("op", "") != "pull")
        out.push_back(p);
    }
    return out;
  }
  // The program's writes that landed on the resource `name` in `collection`, as the server recorded them.
  std::vector<Json> our_writes(const std::string& collection, const std::string& name) const {
    std::vector<Json> out;
    const Json history = fake.control("GET", "/__fake/dav/history");
    for (const auto& w : history["writes"])
      if (w.value("who", "") == "client" && w.value("collection", "") == collection && w.value("resource", "") == name)
        out.push_back(w);
    return out;
  }
};

TEST_F(MovedItemFollow, TheEditFollowsItsOwnCopyAndNeverAnotherClients) {
  // What happened before the move: nothing; an edit of ours the server carried out though it answered 503; or the
  // user's edit itself, unsent while the server answered 503, so that the pass's re-push is the one that meets the
  // old address empty.
  enum class Before { nothing, our_answer_lost, edit_unsent };
  // Who moved the item: another client, or the program itself, killed while the server's answer was on its way.
  enum class Mover { other_client, us_then_killed };
  const struct {
    const char* what;
    Item item;
    Before before;
    bool they_edit_after_move;
    bool query_fails_first = false;  // the server answers the UID query 500 at the first edit after the move
    Mover mover = Mover::other_client;
    bool left_unreadable = false;  // the other client's change leaves a copy the program cannot read
  } cases[] = {
      {"a to-do moved as it was", {Kind::todo, "follow-t1", "t1.ics"}, Before::nothing, false},
      {"an event moved as it was", {Kind::event, "follow-e1", "e1.ics"}, Before::nothing, false},
      {"a card moved as it was", {Kind::card, "follow-c1", "c1.vcf"}, Before::nothing, false},
      {"a to-do moved with our earlier edit, answered 503", {Kind::todo, "follow-t2", "t2.ics"}, Before::our_answer_lost, false},
      {"a card moved with our earlier edit, answered 503", {Kind::card, "follow-c2", "c2.vcf"}, Before::our_answer_lost, false},
      {"a to-do edited before the move, sent by the pass", {Kind::todo, "follow-t4", "t4.ics"}, Before::edit_unsent, false},
      {"a card edited before the move, sent by the pass", {Kind::card, "follow-c4", "c4.vcf"}, Before::edit_unsent, false},
      {"a to-do whose search fails at first", {Kind::todo, "follow-t5", "t5.ics"}, Before::nothing, false, true},
      {"a card whose search fails at first", {Kind::card, "follow-c5", "c5.vcf"}, Before::nothing, false, true},
      {"a to-do the other client changed after moving it", {Kind::todo, "follow-t3", "t3.ics"}, Before::nothing, true},
      {"an event the other client changed after moving it", {Kind::event, "follow-e2", "e2.ics"}, Before::nothing, true},
      {"a card the other client changed after moving it", {Kind::card, "follow-c3", "c3.vcf"}, Before::nothing, true},
      {"a card the other client left unreadable after moving it", {Kind::card, "follow-c6", "c6.vcf"}, Before::nothing,
       true, false, Mover::other_client, true},
      // Last: the restarted program's own passes (its start's, the scheduler's first) would find the moves of the
      // cases above before the user's edits, which are about meeting the old address empty.
      {"an event our move carried off before the kill", {Kind::event, "follow-e3", "e3.ics"}, Before::nothing, false,
       false, Mover::us_then_killed},
      {"a to-do our move carried off before the kill", {Kind::todo, "follow-t6", "t6.ics"}, Before::nothing, false,
       false, Mover::us_then_killed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Item& item = c.item;
    const std::string mine = "Mine " + item.uid;
    // Our move names the resource after the UID; another client's keeps its name.
    const std::string there = c.mover == Mover::us_then_killed ? item.uid + ".ics" : item.resource;
    if (c.before != Before::nothing) {
      // Its retries answered 503 too.
      const std::string path = item.card() ? "/dav/cards/user/book/" + item.resource : "/dav/home/user/from/" + item.resource;
      fake.script(FakeMatch{.method = "PUT", .path = path},
                  {{.status = 503, .body = std::string("busy"), .apply = c.before == Before::our_answer_lost},
                   {.status = 503, .body = std::string("busy"), .times = 0}});
      const bool lost = c.before == Before::our_answer_lost;
      ASSERT_EQ(edit(item, lost ? "First of mine" : mine).code, 0);
      if (lost) {
        ASSERT_TRUE(eventually([&] {
          return on_server(item, item.from(), item.resource).find(title_line(item, "First of mine")) != std::string::npos;
        }, 20s));
      }
      ASSERT_TRUE(eventually([&] {
        return q("SELECT COALESCE(push_status, '-') FROM " + item.table() + " WHERE uid = '" + item.uid + "'") ==
               "failed_transient";
      }, 20s));
      fake.clear_scripts();
    }
    if (c.mover == Mover::us_then_killed) {
      ASSERT_NO_FATAL_FAILURE(move_cut_by_kill(item));
    } else {
      Json other{{"uid", item.uid}, {"move_to", item.to()}};
      if (c.they_edit_after_move) other["marker"] = "theirs";
      if (c.left_unreadable) other["unreadable"] = true;
      ASSERT_TRUE(fake.control("POST", "/__fake/dav/other", other).value("found", false));
    }
    const std::string theirs = on_server(item, item.to(), there);
    const std::string moved_etag = on_server(item, item.to(), there, "etag");
    ASSERT_FALSE(theirs.empty());
    if (c.mover == Mover::us_then_killed) {
      // The restart's pass (the user's sync waits for it) finds the item where the move took it: listed once,
      // there, clean under the version the move kept.
      ASSERT_EQ(pass(item).code, 0);
      EXPECT_EQ(q("SELECT COUNT(*) || ' ' || SUM(dirty) || ' ' || MAX(COALESCE(etag, '-')) FROM " + item.table() +
                  " WHERE uid = '" + item.uid + "'"),
                "1 0 " + moved_etag);
      EXPECT_EQ(stands_in(item, false), item.to());
    }

    if (c.query_fails_first) {
      // Not knowing where the item went, the program sends the edit nowhere and says so; the user's next edit
      // asks again. An event's or to-do's edit is a failure for now, which a pass tries again; a card's is held
      // as the 404 it met.
      const std::string search = item.card() ? "/dav/cards/user/other/" : "/dav/home/user/to/";
      fake.script(FakeMatch{.method = "REPORT", .path = search},
                  {{.status = 500, .body = std::string("search broke"), .times = 0}});
      ASSERT_EQ(edit(item, "Before the search works").code, 0);
      ASSERT_TRUE(eventually([&] { return !failures(item).empty(); }, 30s)) << event_lines();
      EXPECT_EQ(failures(item).back().value("status", 0), item.card() ? 404 : 0) << failures(item).back().dump();
      EXPECT_EQ(stands_in(item), item.from());
      EXPECT_TRUE(our_writes(item.to(), there).empty());
      fake.clear_scripts();
    }
    if (c.before != Before::edit_unsent) {
      const auto edited = edit(item, mine);
      ASSERT_EQ(edited.code, 0) << edited.value.dump();
    } else {
      ASSERT_EQ(pass(item).code, 0);
    }
    if (c.they_edit_after_move) {
      // The one copy of the UID where the user syncs is the item, in the other client's version: the edit goes
      // there, meets 412 and reads it, and that copy wins, told as a conflict; the item is listed once, there. A
      // copy that cannot be read is no conflict: the edit is held there, the item listed out of date.
      ASSERT_TRUE(eventually([&] {
        (void)pass(item);
        return !failures(item).empty();
      }, 30s)) << event_lines();
      EXPECT_EQ(failures(item).back().value("status", 0), 412) << failures(item).back().dump();
      ASSERT_EQ(pass(item).code, 0);
      EXPECT_EQ(on_server(item, item.to(), there), theirs) << "another client's copy was written over";
      EXPECT_TRUE(our_writes(item.to(), there).empty()) << our_writes(item.to(), there).front().dump();
      EXPECT_EQ(stands_in(item, false), item.to());
      EXPECT_EQ(q("SELECT COUNT(*) || ' ' || SUM(dirty) || ' ' || SUM(out_of_date) FROM " + item.table() +
                  " WHERE uid = '" + item.uid + "'"),
                c.left_unreadable ? "1 1 1" : "1 0 0");
      EXPECT_EQ(listed(item), 1) << "the page lists the UID more than once";
      for (const auto& f : failures(item)) EXPECT_NE(f.value("status", 0), 404) << f.dump();
      continue;
    }
    // The user's edit that met the old address empty followed the item and went there at once, with no pass.
    if (c.before != Before::edit_unsent) {
      EXPECT_TRUE(eventually([&] {
        return on_server(item, item.to(), there).find(title_line(item, mine)) != std::string::npos;
      }, 15s)) << "the edit that followed the item waited for a pass: " << on_server(item, item.to(), there);
    }
    // The pass that follows the item may send the edit there at once: the row stands there, sent or not.
    if (!eventually([&] { return stands_in(item, false) == item.to(); }, 30s)) {
      const auto told = failures(item);
      ADD_FAILURE() << "the edit did not follow the item: it stands in " << stands_in(item) << "; "
                    << (told.empty() ? std::string("no failure told") : told.back().dump());
      if (!item.card()) {
        (void)pass(item);
        EXPECT_EQ(listed(item), 1) << "the page lists the UID more than once after a pass";
      }
      continue;  // the other cases still tell what they show
    }
    ASSERT_TRUE(eventually([&] {
      (void)pass(item);
      return on_server(item, item.to(), there).find(title_line(item, mine)) != std::string::npos;
    }, 30s)) << on_server(item, item.to(), there);
    const std::string landed = on_server(item, item.to(), there);
    EXPECT_NE(landed.find("X-OTHER-CLIENT:kept\r\n"), std::string::npos) << landed;
    EXPECT_EQ(on_server(item, item.from(), item.resource), "");
    // Sent over the moved copy under its version, never as a create.
    const auto writes = our_writes(item.to(), there);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].value("if_match", ""), moved_etag) << writes[0].dump();
    EXPECT_TRUE(writes[0]["if_none_match"].is_null()) << writes[0].dump();
    ASSERT_TRUE(eventually([&] {
      (void)pass(item);
      return q("SELECT dirty FROM " + item.table() + " WHERE uid = '" + item.uid + "'") == "0";
    }, 30s));
    EXPECT_EQ(q("SELECT COUNT(*) FROM " + item.table() + " WHERE uid = '" + item.uid + "'"), "1") << "stored once";
    if (!item.card()) {
      EXPECT_EQ(listed(item), 1) << "the page lists the UID once";
    }
    if (!c.query_fails_first) {
      for (const auto& f : failures(item)) EXPECT_NE(f.value("status", 0), 404) << f.dump();
    }
  }
}

}  // namespace
}  // namespace brimlet::testing
