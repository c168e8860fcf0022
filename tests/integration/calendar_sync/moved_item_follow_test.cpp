// A to-do or a card that another client moved into another synced list or address book, edited by the user before
// the program learned of the move: the update meets 412 then 404 at the old address. The edit follows the item to
// where the server has it when the copy there is the one the edit was made on, or a text of ours whose answer never
// came, and lands there (one row for the UID); a copy the other client changed after the move is not written over,
// and the edit stays listed as not sent with its failure, as it does when the server fails the search for the UID.
// The running program against the fake backend's DAV side.
#include <gtest/gtest.h>

#include <chrono>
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

// One to-do or card: its UID, its resource's name, and where it starts and is moved to on the server.
struct Item {
  bool card = false;
  std::string uid, resource;
  std::string from() const { return card ? "book" : "from"; }
  std::string to() const { return card ? "other" : "to"; }
};

class MovedItemFollow : public FakeDavProgram {
 protected:
  void SetUp() override {
    FakeDavProgram::SetUp();
    if (IsSkipped()) return;
    sign_in(true);
    Json todos = Json::array(), cards = Json::array();
    for (int i = 1; i <= 5; ++i) {
      const std::string n = std::to_string(i);
      todos.push_back({{"name", "t" + n + ".ics"}, {"data", todo_text("follow-t" + n, "Errand " + n)}});
      cards.push_back({{"name", "c" + n + ".vcf"}, {"data", card_text("follow-c" + n, "Friend " + n)}});
    }
    const Json components = Json::array({"VEVENT", "VTODO"});
    fake.control("POST", "/__fake/dav/seed",
                 {{"calendars", {{{"name", "from"}, {"displayname", "From"}, {"components", components}, {"resources", todos}},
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
    ASSERT_EQ(q("SELECT COUNT(*) FROM todos WHERE uid LIKE 'follow-t%' AND dirty = 0"), "5");
    ASSERT_EQ(q("SELECT COUNT(*) FROM raw_contacts WHERE uid LIKE 'follow-c%' AND dirty = 0"), "5");
  }

  Called sync_contacts() const { return call(*sandbox, "sync_contacts_cmd", {{"accountId", account_id}}); }
  std::string table(const Item& item) const { return item.card ? "raw_contacts" : "todos"; }
  std::string id_of(const Item& item) const {
    return q("SELECT id FROM " + table(item) + " WHERE uid = '" + item.uid + "'");
  }
  // The list or book the row stands in, by the server's name of it.
  std::string stands_in(const Item& item) const {
    if (item.card) {
      const std::string book = q("SELECT address_book_id FROM raw_contacts WHERE uid = '" + item.uid + "' AND dirty = 1");
      return book == book_id("other") ? "other" : book == book_id("book") ? "book" : "?" + book;
    }
    const std::string calendar = q("SELECT calendar_id FROM todos WHERE uid = '" + item.uid + "' AND dirty = 1");
    return calendar == target ? "to" : calendar == source ? "from" : "?" + calendar;
  }
  // The server's text of the item in `collection`, or "" when it is not there.
  std::string on_server(const Item& item, const std::string& collection, const char* what = "data") const {
    const Json held = item.card ? fake.control("GET", "/__fake/dav/cards/state")["books"][collection]
                                : server()[collection]["resources"];
    if (!held.contains(item.resource)) return "";
    return held[item.resource].value(what, "");
  }
  Called edit(const Item& item, const std::string& title) const {
    if (item.card)
      return call(*sandbox, "update_contact_cmd",
                  {{"accountId", account_id}, {"contactId", id_of(item)}, {"request", {{"display_name", title}}}});
    const Json request{{"todo_id", id_of(item)}, {"summary", title}, {"priority", 0}};
    return call(*sandbox, "update_todo_cmd", {{"accountId", account_id}, {"request", request}});
  }
  std::string title_line(const Item& item, const std::string& title) const {
    return (item.card ? "FN:" : "SUMMARY:") + title + "\r\n";
  }
  Called pass(const Item& item) const { return item.card ? sync_contacts() : sync(); }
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
  // The program's writes that landed on the item in `collection`, as the server recorded them.
  std::vector<Json> our_writes(const Item& item, const std::string& collection) const {
    std::vector<Json> out;
    const Json history = fake.control("GET", "/__fake/dav/history");
    for (const auto& w : history["writes"])
      if (w.value("who", "") == "client" && w.value("collection", "") == collection &&
          w.value("resource", "") == item.resource)
        out.push_back(w);
    return out;
  }
};

TEST_F(MovedItemFollow, TheEditFollowsItsOwnCopyAndNeverAnotherClients) {
  // What happened before the other client's move: nothing; an edit of ours the server carried out though it
  // answered 503; or the user's edit itself, unsent while the server answered 503, so that the pass's re-push is
  // the one that meets the old address empty.
  enum class Before { nothing, our_answer_lost, edit_unsent };
  const struct {
    const char* what;
    Item item;
    Before before;
    bool they_edit_after_move;
    bool query_fails_first = false;  // the server answers the UID query 500 at the first edit after the move
  } cases[] = {
      {"a to-do moved as it was", {false, "follow-t1", "t1.ics"}, Before::nothing, false},
      {"a card moved as it was", {true, "follow-c1", "c1.vcf"}, Before::nothing, false},
      {"a to-do moved with our earlier edit, answered 503", {false, "follow-t2", "t2.ics"}, Before::our_answer_lost, false},
      {"a card moved with our earlier edit, answered 503", {true, "follow-c2", "c2.vcf"}, Before::our_answer_lost, false},
      {"a to-do edited before the move, sent by the pass", {false, "follow-t4", "t4.ics"}, Before::edit_unsent, false},
      {"a card edited before the move, sent by the pass", {true, "follow-c4", "c4.vcf"}, Before::edit_unsent, false},
      {"a to-do whose search fails at first", {false, "follow-t5", "t5.ics"}, Before::nothing, false, true},
      {"a card whose search fails at first", {true, "follow-c5", "c5.vcf"}, Before::nothing, false, true},
      {"a to-do the other client changed after moving it", {false, "follow-t3", "t3.ics"}, Before::nothing, true},
      {"a card the other client changed after moving it", {true, "follow-c3", "c3.vcf"}, Before::nothing, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Item& item = c.item;
    const std::string mine = "Mine " + item.uid;
    if (c.before != Before::nothing) {
      // Its retries answered 503 too.
      const std::string path = item.card ? "/dav/cards/user/book/" + item.resource : "/dav/home/user/from/" + item.resource;
      fake.script(FakeMatch{.method = "PUT", .path = path},
                  {{.status = 503, .body = std::string("busy"), .apply = c.before == Before::our_answer_lost},
                   {.status = 503, .body = std::string("busy"), .times = 0}});
      const bool lost = c.before == Before::our_answer_lost;
      ASSERT_EQ(edit(item, lost ? "First of mine" : mine).code, 0);
      if (lost) {
        ASSERT_TRUE(eventually([&] { return on_server(item, item.from()).find(title_line(item, "First of mine")) != std::string::npos; }, 20s));
      }
      ASSERT_TRUE(eventually([&] {
        return q("SELECT COALESCE(push_status, '-') FROM " + table(item) + " WHERE uid = '" + item.uid + "'") ==
               "failed_transient";
      }, 20s));
      fake.clear_scripts();
    }
    Json other{{"uid", item.uid}, {"move_to", item.to()}};
    if (c.they_edit_after_move) other["marker"] = "theirs";
    ASSERT_TRUE(fake.control("POST", "/__fake/dav/other", other).value("found", false));
    const std::string theirs = on_server(item, item.to());
    const std::string moved_etag = on_server(item, item.to(), "etag");
    ASSERT_FALSE(theirs.empty());

    if (c.query_fails_first) {
      // Not knowing where the item went, the program sends the edit nowhere and says so; the user's next edit
      // asks again.
      const std::string search = item.card ? "/dav/cards/user/other/" : "/dav/home/user/";
      fake.script(FakeMatch{.method = "REPORT", .path = search},
                  {{.status = 500, .body = std::string("search broke"), .times = 0}});
      ASSERT_EQ(edit(item, "Before the search works").code, 0);
      ASSERT_TRUE(eventually([&] { return !failures(item).empty(); }, 30s)) << event_lines();
      EXPECT_EQ(failures(item).back().value("status", 0), 404) << failures(item).back().dump();
      EXPECT_EQ(stands_in(item), item.from());
      EXPECT_TRUE(our_writes(item, item.to()).empty());
      fake.clear_scripts();
    }
    if (c.before != Before::edit_unsent) {
      const auto edited = edit(item, mine);
      ASSERT_EQ(edited.code, 0) << edited.value.dump();
    } else {
      ASSERT_EQ(pass(item).code, 0);
    }
    if (c.they_edit_after_move) {
      ASSERT_TRUE(eventually([&] { return !failures(item).empty(); }, 30s)) << event_lines();
      EXPECT_EQ(failures(item).back().value("status", 0), 404) << failures(item).back().dump();
      EXPECT_EQ(stands_in(item), item.from()) << "the edit is kept where it was";
      ASSERT_EQ(pass(item).code, 0);
      EXPECT_EQ(on_server(item, item.to()), theirs) << "another client's copy was written over";
      EXPECT_TRUE(our_writes(item, item.to()).empty()) << our_writes(item, item.to()).front().dump();
      EXPECT_EQ(q("SELECT COUNT(*) FROM " + table(item) + " WHERE uid = '" + item.uid + "' AND dirty = 1"), "1")
          << "the edit is still listed as not sent";
      continue;
    }
    ASSERT_TRUE(eventually([&] { return stands_in(item) == item.to(); }, 30s)) << stands_in(item);
    ASSERT_TRUE(eventually([&] {
      (void)pass(item);
      return on_server(item, item.to()).find(title_line(item, mine)) != std::string::npos;
    }, 30s)) << on_server(item, item.to());
    const std::string landed = on_server(item, item.to());
    EXPECT_NE(landed.find("X-OTHER-CLIENT:kept\r\n"), std::string::npos) << landed;
    EXPECT_EQ(on_server(item, item.from()), "");
    // Sent over the moved copy under its version, never as a create.
    const auto writes = our_writes(item, item.to());
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].value("if_match", ""), moved_etag) << writes[0].dump();
    EXPECT_TRUE(writes[0]["if_none_match"].is_null()) << writes[0].dump();
    ASSERT_TRUE(eventually([&] {
      (void)pass(item);
      return q("SELECT dirty FROM " + table(item) + " WHERE uid = '" + item.uid + "'") == "0";
    }, 30s));
    EXPECT_EQ(q("SELECT COUNT(*) FROM " + table(item) + " WHERE uid = '" + item.uid + "'"), "1") << "listed once";
    if (!c.query_fails_first) {
      for (const auto& f : failures(item)) EXPECT_NE(f.value("status", 0), 404) << f.dump();
    }
  }
}

}  // namespace
}  // namespace brimlet::testing
