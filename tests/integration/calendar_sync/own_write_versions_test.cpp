// Another client's undo of the user's edit, or restore of what the user deleted, brings the server back to a state
// whose collection version the program stored before its own write: on a server whose version is a hash of its
// members' ETags (each a hash of the text, as Radicale makes them) and on one whose version is a hash of the text
// last written. The program's own write makes that stored version stale, so the next pass lists the collection and
// takes the other client's copy; one listing per write, and an unchanged pass after it lists nothing. For an event,
// a to-do and a card, with and without a change token stored. The running program against the fake backend's DAV
// side, the fake playing the other client.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "integration/calendar_sync/fake_dav_program.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

enum class Kind { event, todo, card };
enum class Undo { edit_put_back, delete_restored };

struct Case {
  Kind kind;
  Undo undo;
  const char* version_from;
  bool tokens;
};

std::string name_of(const Case& c) {
  std::string out = c.kind == Kind::event ? "Event" : c.kind == Kind::todo ? "ToDo" : "Card";
  out += c.undo == Undo::edit_put_back ? "EditPutBack" : "DeleteRestored";
  out += std::string(c.version_from) == "members" ? "_VersionOfMembers" : "_VersionOfLastWritten";
  out += c.tokens ? "_WithToken" : "_WithoutToken";
  return out;
}
void PrintTo(const Case& c, std::ostream* os) { *os << name_of(c); }

std::string event_text() {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\nBEGIN:VEVENT\r\nUID:standup\r\n"
         "DTSTAMP:20270101T000000Z\r\nDTSTART:20270105T090000Z\r\nDTEND:20270105T093000Z\r\nSUMMARY:Standup\r\n"
         "END:VEVENT\r\nEND:VCALENDAR\r\n";
}
std::string todo_text() {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\nBEGIN:VTODO\r\nUID:report\r\n"
         "DTSTAMP:20270101T000000Z\r\nDUE:20270105T090000Z\r\nSUMMARY:Standup\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
}
std::string card_text() { return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:sora\r\nFN:Standup\r\nN:;Standup;;;\r\nEND:VCARD\r\n"; }

class OwnWriteVersions : public FakeDavProgram, public ::testing::WithParamInterface<Case> {
 protected:
  Kind kind() const { return GetParam().kind; }
  const char* table() const { return kind() == Kind::event ? "events" : kind() == Kind::todo ? "todos" : "raw_contacts"; }
  const char* uid() const { return kind() == Kind::event ? "standup" : kind() == Kind::todo ? "report" : "sora"; }
  std::string original() const {
    return kind() == Kind::event ? event_text() : kind() == Kind::todo ? todo_text() : card_text();
  }
  Called pass() const {
    return kind() == Kind::card ? call(*sandbox, "sync_contacts_cmd", {{"accountId", account_id}}) : sync();
  }
  // The item's one resource on the server: {"etag", "data"}, or null while it holds none.
  Json held() const {
    const Json members = kind() == Kind::card ? fake.control("GET", "/__fake/dav/cards/state")["books"]["book"]
                                              : server()["work"]["resources"];
    for (const auto& [name, member] : members.items()) return member;
    return nullptr;
  }
  std::string collection_row() const {
    return kind() == Kind::card ? q("SELECT id FROM address_books WHERE url LIKE '%/book/'")
                                : q("SELECT id FROM calendars WHERE url LIKE '%/work/'");
  }
  // One value of the item's row, "" while it has none.
  std::string row(const std::string& what) const {
    const std::string value =
        q(std::string("SELECT ") + what + " FROM " + table() + " WHERE uid = '" + uid() + "' AND deleted = 0");
    return value == "<none>" ? "" : value;
  }
  // What the user's list shows of the item: "title etag state", or "" when it is not listed.
  std::string listed() const {
    const std::string id = row("id");
    if (id.empty()) return "";
    Json shown;
    if (kind() == Kind::event) shown = listed_event(id);
    else if (kind() == Kind::todo) shown = listed_todo(id);
    else
      for (const auto& c : call(*sandbox, "list_contacts_cmd", {{"accountId", account_id}}).value)
        if (c.value("id", "") == id) shown = c;
    if (shown.empty()) return "";
    const std::string title = shown.value(kind() == Kind::card ? "display_name" : "summary", "");
    const Json status = shown.value("push_status", Json::object());
    return title + " " + row("COALESCE(etag, '-')") + " " + (status.is_object() ? status.value("state", "?") : "?");
  }
  Called edit(const std::string& title) const {
    const std::string id = row("id");
    if (kind() == Kind::event) return retitle_event(id, title);
    if (kind() == Kind::todo)
      return call(*sandbox, "update_todo_cmd",
                  {{"accountId", account_id},
                   {"request", {{"todo_id", id}, {"summary", title}, {"due", "2027-01-05T09:00:00Z"}, {"priority", 0}}}});
    return call(*sandbox, "update_contact_cmd",
                {{"accountId", account_id}, {"contactId", id}, {"request", {{"display_name", title}}}});
  }
  Called remove() const {
    const std::string id = row("id");
    if (kind() == Kind::event) return call(*sandbox, "delete_event_cmd", {{"accountId", account_id}, {"eventId", id}});
    if (kind() == Kind::todo) return call(*sandbox, "delete_todo_cmd", {{"accountId", account_id}, {"todoId", id}});
    return call(*sandbox, "delete_contact_cmd", {{"accountId", account_id}, {"contactId", id}});
  }
  // The requests since the journal was cleared that list the item's collection: a query or change listing of it, or
  // a PROPFIND of its members.
  int listings() const {
    const std::string path = kind() == Kind::card ? "/dav/cards/user/book/" : "/dav/home/user/work/";
    int n = 0;
    for (const auto& r : fake.journal()) {
      if (r.path != path) continue;
      const bool report = r.method == "REPORT" && (r.body.find("multiget") == std::string::npos);
      bool depth_one = false;
      for (const auto& [name, value] : r.headers)
        if ((name == "Depth" || name == "depth") && value == "1") depth_one = true;
      if (report || (r.method == "PROPFIND" && depth_one)) ++n;
    }
    return n;
  }
};

TEST_P(OwnWriteVersions, AnotherClientsUndoOfTheUsersWriteIsListedWithinTwoPasses) {
  const Case c = GetParam();
  const bool card = c.kind == Kind::card;
  sign_in(card);
  const Json member = {{"name", card ? "sora.vcf" : "item.ics"}, {"data", original()}};
  if (card) {
    Json book = {{"name", "book"}, {"displayname", "Book"}, {"version_from", c.version_from},
                 {"cards", Json::array({member})}};
    if (c.tokens) book["sync_collection"] = true;
    ASSERT_FALSE(seed_book(book).empty());
  } else {
    Json work = {{"name", "work"}, {"displayname", "work"}, {"components", Json::array({"VEVENT", "VTODO"})},
                 {"version_from", c.version_from}, {"resources", Json::array({member})}};
    if (c.tokens) work["sync_collection"] = {{"hold", 0}};
    fake.control("POST", "/__fake/dav/seed", {{"calendars", Json::array({work})}});
    ASSERT_FALSE(switch_on().empty());
  }
  ASSERT_EQ(pass().code, 0);
  ASSERT_TRUE(eventually([&] { return !row("id").empty(); }, 20s));
  const std::string collection = collection_row();
  const std::string collection_table = card ? "address_books" : "calendars";
  if (c.tokens)
    ASSERT_TRUE(eventually([&] {
      return q("SELECT COUNT(*) FROM " + collection_table + " WHERE id = '" + collection +
               "' AND dav_sync_token IS NOT NULL") == "1";
    }, 20s)) << "no change token was stored";
  const std::string stored_version = q("SELECT ctag FROM " + collection_table + " WHERE id = '" + collection + "'");
  ASSERT_FALSE(stored_version.empty());

  if (c.undo == Undo::edit_put_back) {
    ASSERT_EQ(edit("Ours").code, 0);
    ASSERT_TRUE(eventually([&] { return row("dirty || ' ' || COALESCE(push_status, '-')") != "1 pending" &&
                                        held().value("data", "").find("Ours") != std::string::npos &&
                                        row("COALESCE(etag, '')") == held().value("etag", ""); }, 20s))
        << row("dirty || ' ' || COALESCE(push_status, '-')") << " " << held().dump();
    const Json undone = fake.control("POST", "/__fake/dav/other",
                                     {{"uid", uid()}, {"text", original()}, {"if_match", held().value("etag", "")}});
    ASSERT_TRUE(undone.value("found", false)) << undone.dump();
    ASSERT_FALSE(undone.contains("refused")) << undone.dump();
  } else {
    ASSERT_EQ(remove().code, 0);
    ASSERT_TRUE(eventually([&] { return held().is_null(); }, 20s)) << held().dump();
    ASSERT_TRUE(eventually([&] { return row("id").empty(); }, 20s));
    const Json restored = fake.control("POST", "/__fake/dav/other", {{"uid", uid()}, {"restore", true}});
    ASSERT_TRUE(restored.value("found", false)) << restored.dump();
  }
  // The server is back at the version stored before the user's write: only that write tells the pull to look.
  if (!card) ASSERT_EQ(server()["work"].value("ctag", ""), stored_version);

  const std::string expected = "Standup " + held().value("etag", "?") + " clean";
  for (int n = 0; n < 2 && listed() != expected; ++n) ASSERT_EQ(pass().code, 0);
  EXPECT_EQ(listed(), expected);
  EXPECT_EQ(row("COUNT(*)"), "1");

  // Nothing changed since: the next pass lists nothing.
  (void)pass();
  fake.clear_journal();
  ASSERT_EQ(pass().code, 0);
  EXPECT_EQ(listings(), 0) << "an unchanged collection was listed";
  EXPECT_EQ(listed(), expected);
}

std::vector<Case> cases() {
  std::vector<Case> out;
  for (const Kind kind : {Kind::event, Kind::todo, Kind::card})
    for (const Undo undo : {Undo::edit_put_back, Undo::delete_restored})
      for (const char* version_from : {"members", "last_written"})
        for (const bool tokens : {false, true}) out.push_back({kind, undo, version_from, tokens});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, OwnWriteVersions, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return name_of(info.param); });

// A create whose answer was lost meets 412 when it is sent again, and the read of the copy there is cut short (a text
// that does not read): the item is listed refused by 412 and out of date. Once that copy reads, with no change of the
// collection since, the next passes read it by itself, find the user's own text, and list the item clean, once.
class CreateOverCutCopy : public FakeDavProgram, public ::testing::WithParamInterface<Kind> {};

TEST_P(CreateOverCutCopy, IsListedCleanOnceWhenTheCopyReadsAgain) {
  const bool event = GetParam() == Kind::event;
  const char* table = event ? "events" : "todos";
  sign_in();
  fake.control("POST", "/__fake/dav/seed",
               {{"calendars", {{{"name", "work"}, {"displayname", "work"}, {"components", Json::array({"VEVENT", "VTODO"})},
                                {"resources", Json::array()}}}}});
  const std::string calendar = switch_on();
  ASSERT_FALSE(calendar.empty());
  ASSERT_EQ(sync().code, 0);
  fake.script(FakeMatch{.method = "PUT", .path = "/dav/home/user/work/*"}, {{.drop = true, .apply = true}});
  fake.script(FakeMatch{.method = "GET", .path = "/dav/home/user/work/*"},
              {{.status = 200, .headers = {{"ETag", "\"cut\""}, {"Content-Type", "text/calendar"}},
                .body = std::string("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:") + (event ? "VEVENT" : "VTODO") + "\r\nUID:"}});
  Json request = {{"calendar_id", calendar}, {"summary", "Report"}};
  if (event)
    request.update({{"dtstart", "2027-01-05T09:00:00Z"}, {"dtend", "2027-01-05T10:00:00Z"}, {"all_day", false},
                    {"alarms", Json::array()}, {"attendees", Json::array()}});
  else
    request.update({{"due", "2027-01-05T09:00:00"}, {"priority", 0}});
  const auto created = call(*sandbox, event ? "create_event" : "create_todo", {{"accountId", account_id}, {"request", request}});
  ASSERT_EQ(created.code, 0) << created.value.dump();
  const std::string id = id_of(created);
  const auto row = [&](const std::string& what) {
    return q("SELECT " + what + " FROM " + table + " WHERE id = '" + id + "'");
  };
  ASSERT_TRUE(eventually([&] { return row("out_of_date || ' ' || COALESCE(push_refused_status, '-')") == "1 412"; }, 20s))
      << row("dirty || ' ' || COALESCE(push_status, '-') || ' ' || out_of_date") << "\n" << event_lines();
  const Json members = server()["work"]["resources"];
  ASSERT_EQ(members.size(), 1u) << members.dump();
  const std::string etag = members.begin().value().value("etag", "");

  const auto shown = [&] {
    const Json item = event ? listed_event(id) : listed_todo(id);
    if (item.empty()) return std::string("not listed");
    return item.value("summary", "") + " " + row("COALESCE(etag, '-')") + " " +
           item.value("push_status", Json::object()).value("state", "?") + " " + row("out_of_date");
  };
  for (int n = 0; n < 2 && shown() != "Report " + etag + " clean 0"; ++n) ASSERT_EQ(sync().code, 0);
  EXPECT_EQ(shown(), "Report " + etag + " clean 0");
  EXPECT_EQ(q(std::string("SELECT COUNT(*) FROM ") + table + " WHERE calendar_id = '" + calendar + "' AND deleted = 0"), "1");
  EXPECT_EQ(server()["work"]["resources"].size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CreateOverCutCopy, ::testing::Values(Kind::event, Kind::todo),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                           return std::string(info.param == Kind::event ? "Event" : "ToDo");
                         });

}  // namespace
}  // namespace brimlet::testing
