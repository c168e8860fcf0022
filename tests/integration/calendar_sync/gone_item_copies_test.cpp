// An item another client removed from its address, met by the user's delete (DELETE 404) or edit (PUT 412, then GET
// 404). The delete is done: the item is gone, whoever removed it, and nothing else is looked for or deleted. An item
// of the same UID in another calendar the user syncs (another client's import of the same text: UIDs are unique per
// calendar only) is an item of its own the program lists, never the gone one's moved copy: the delete leaves it on
// the server and listed, and the edit is not sent over it (refused as gone, told, it gives way to that listed item,
// also where that calendar refuses the UID search). With 20 synced calendars, one refusing the UID search, the
// delete costs one request and tells nothing. The running program against the fake backend's DAV side.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "integration/calendar_sync/fake_dav_program.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

std::string twin_todo(const std::string& uid) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\nBEGIN:VTODO\r\nUID:" + uid +
         "\r\nDTSTAMP:20270101T000000Z\r\nDUE:20270105T090000Z\r\nSUMMARY:Twin\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
}

// An event and a to-do, each in "first" as <uid>.ics and imported whole into "second" as imported-<uid>.ics.
struct Twin {
  const char* what;
  bool todo;
  std::string uid, text;
};

std::vector<Twin> twins() {
  return {{"an event", false, "twin-event", one_event("twin-event", "Twin")},
          {"a to-do", true, "twin-todo", twin_todo("twin-todo")}};
}

class GoneItemCopies : public FakeDavProgram {
 protected:
  // Calendars named `names`, switched on and pulled; the first holds `first`, the second `second` (name -> text).
  void seed_calendars(const std::vector<std::string>& names, const Json& first, const Json& second = Json::array()) {
    sign_in();
    Json calendars = Json::array();
    for (std::size_t i = 0; i < names.size(); ++i)
      calendars.push_back({{"name", names[i]}, {"displayname", names[i]},
                           {"components", Json::array({"VEVENT", "VTODO"})},
                           {"resources", i == 0 ? first : i == 1 ? second : Json::array()}});
    fake.control("POST", "/__fake/dav/seed", {{"calendars", calendars}});
    for (const auto& name : names) ASSERT_FALSE(switch_on(name).empty()) << name;
    ASSERT_EQ(sync().code, 0);
  }
  void seed_twins(const std::vector<Twin>& cases) {
    Json first = Json::array(), second = Json::array();
    for (const auto& c : cases) {
      first.push_back({{"name", c.uid + ".ics"}, {"data", c.text}});
      second.push_back({{"name", "imported-" + c.uid + ".ics"}, {"data", c.text}});
    }
    seed_calendars({"first", "second"}, first, second);
  }
  std::string row_in(bool todo, const std::string& uid, const std::string& calendar) const {
    return q(std::string("SELECT r.id FROM ") + (todo ? "todos" : "events") +
             " r JOIN calendars c ON c.id = r.calendar_id WHERE r.uid = '" + uid + "' AND c.url LIKE '%/" + calendar +
             "/'");
  }
  Called remove(bool todo, const std::string& id) const {
    if (todo) return call(*sandbox, "delete_todo_cmd", {{"accountId", account_id}, {"todoId", id}});
    return call(*sandbox, "delete_event_cmd", {{"accountId", account_id}, {"eventId", id}});
  }
  Json listed(bool todo, const std::string& id) const { return todo ? listed_todo(id) : listed_event(id); }
  std::vector<Json> told(const std::string& id) const {
    std::vector<Json> out;
    for (const auto& e : testing::event_lines(*events))
      if (e.value("event", "") == "db:calendar_sync_failed" && e["payload"].value("resource_id", "") == id)
        out.push_back(e["payload"]);
    return out;
  }
  int requests(const std::string& method, const std::string& path_part = "") const {
    int n = 0;
    for (const auto& r : fake.journal())
      if (r.method == method && r.path.find(path_part) != std::string::npos) ++n;
    return n;
  }
  // Another client removes the item's resource from the first calendar that holds its UID.
  void another_client_removes(const std::string& uid, const std::string& from) {
    const Json removed = fake.control("POST", "/__fake/dav/other", {{"uid", uid}, {"remove", true}});
    ASSERT_TRUE(removed.value("found", false)) << removed.dump();
    ASSERT_EQ(removed.value("collection", ""), from) << removed.dump();
  }
};

TEST_F(GoneItemCopies, TheUsersDeleteLeavesTheSameTextInAnotherCalendarOnTheServerAndListed) {
  const auto cases = twins();
  ASSERT_NO_FATAL_FAILURE(seed_twins(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string gone = row_in(c.todo, c.uid, "first"), kept = row_in(c.todo, c.uid, "second");
    ASSERT_FALSE(gone.empty());
    ASSERT_FALSE(kept.empty());
    ASSERT_FALSE(listed(c.todo, kept).empty()) << "the import is not listed";
    const std::string import = "/dav/home/user/second/imported-" + c.uid + ".ics";
    const std::string imported = server()["second"]["resources"]["imported-" + c.uid + ".ics"].value("data", "");
    ASSERT_NO_FATAL_FAILURE(another_client_removes(c.uid, "first"));
    fake.clear_journal();

    ASSERT_EQ(remove(c.todo, gone).code, 0);
    ASSERT_TRUE(eventually([&] {
      return q(std::string("SELECT COUNT(*) FROM ") + (c.todo ? "todos" : "events") + " WHERE id = '" + gone + "'") == "0";
    }, 30s)) << "the delete that met 404 is not done";
    for (int pass = 0; pass < 2; ++pass) ASSERT_EQ(sync().code, 0);
    EXPECT_EQ(server()["second"]["resources"]["imported-" + c.uid + ".ics"].value("data", ""), imported)
        << "the other calendar's copy was deleted";
    EXPECT_EQ(requests("DELETE", import), 0);
    EXPECT_EQ(requests("DELETE"), 1) << "the delete was sent again";
    const Json shown = listed(c.todo, kept);
    EXPECT_EQ(shown.value("summary", ""), "Twin") << shown.dump();
    EXPECT_TRUE(told(gone).empty()) << told(gone).front().dump();
  }
}

TEST_F(GoneItemCopies, AnEditOfAGoneItemIsNeverSentOverTheSameTextListedInAnotherCalendar) {
  ASSERT_NO_FATAL_FAILURE(seed_calendars({"first", "second"},
                                         Json::array({{{"name", "twin.ics"}, {"data", one_event("twin", "Twin")}}}),
                                         Json::array({{{"name", "imported.ics"}, {"data", one_event("twin", "Twin")}}})));
  const std::string gone = row_in(false, "twin", "first"), kept = row_in(false, "twin", "second");
  ASSERT_FALSE(gone.empty());
  ASSERT_FALSE(kept.empty());
  const std::string imported = server()["second"]["resources"]["imported.ics"].value("data", "");
  ASSERT_NO_FATAL_FAILURE(another_client_removes("twin", "first"));
  fake.clear_journal();

  ASSERT_EQ(retitle_event(gone, "Twin (mine)").code, 0);
  ASSERT_TRUE(eventually([&] { return !told(gone).empty(); }, 30s)) << event_lines();
  EXPECT_EQ(told(gone).back().value("status", 0), 404) << told(gone).back().dump();
  ASSERT_EQ(sync().code, 0);
  EXPECT_EQ(requests("PUT", "/second/"), 0) << "the edit went over the other calendar's item";
  EXPECT_EQ(server()["second"]["resources"]["imported.ics"].value("data", ""), imported);
  // The edit, refused as gone and told, gives way to the copy of its UID the program lists: the UID is listed once,
  // the import as the server holds it.
  const Json import = listed(false, kept);
  EXPECT_EQ(import.value("summary", ""), "Twin") << import.dump();
  EXPECT_EQ(import["push_status"].value("state", ""), "clean") << import.dump();
  EXPECT_TRUE(listed(false, gone).empty()) << listed(false, gone).dump();
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE uid = 'twin'"), "1");
}

// The other calendar refuses the UID search for good (403): what the program lists there still names the copy of the
// UID, and the edit refused as gone gives way to it (it once stayed beside it, the UID listed twice, for good).
TEST_F(GoneItemCopies, AnEditOfAGoneItemGivesWayToTheCopyListedInACalendarRefusingTheSearch) {
  const auto cases = twins();
  ASSERT_NO_FATAL_FAILURE(seed_twins(cases));
  fake.control("POST", "/__fake/dav/uid_search", {{"calendar", "second"}, {"status", 403}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string gone = row_in(c.todo, c.uid, "first"), kept = row_in(c.todo, c.uid, "second");
    ASSERT_FALSE(gone.empty());
    ASSERT_FALSE(kept.empty());
    ASSERT_NO_FATAL_FAILURE(another_client_removes(c.uid, "first"));
    fake.clear_journal();

    const Called edited =
        c.todo ? call(*sandbox, "update_todo_cmd",
                      {{"accountId", account_id},
                       {"request", {{"todo_id", gone}, {"summary", "Twin (mine)"}, {"due", "2027-01-05T09:00:00"},
                                    {"priority", 0}}}})
               : retitle_event(gone, "Twin (mine)");
    ASSERT_EQ(edited.code, 0) << edited.value.dump();
    ASSERT_TRUE(eventually([&] { return !told(gone).empty(); }, 30s)) << event_lines();
    EXPECT_EQ(told(gone).back().value("status", 0), 404) << told(gone).back().dump();
    EXPECT_GE(requests("REPORT", "/second/"), 1) << "the other calendar was never asked";
    for (int pass = 0; pass < 2; ++pass) ASSERT_EQ(sync().code, 0);
    EXPECT_EQ(requests("PUT", "/second/"), 0) << "the edit went over the other calendar's item";
    EXPECT_EQ(requests("PUT", "/first/"), 1) << "the edit refused as gone was sent again";
    const Json shown = listed(c.todo, kept);
    EXPECT_EQ(shown.value("summary", ""), "Twin") << shown.dump();
    EXPECT_EQ(shown["push_status"].value("state", ""), "clean") << shown.dump();
    EXPECT_TRUE(listed(c.todo, gone).empty()) << listed(c.todo, gone).dump();
    EXPECT_EQ(q(std::string("SELECT COUNT(*) FROM ") + (c.todo ? "todos" : "events") + " WHERE uid = '" + c.uid + "'"),
              "1");
  }
}

TEST_F(GoneItemCopies, ADeleteMeeting404AmongTwentyCalendarsOneRefusingTheSearchIsDoneAtOnce) {
  std::vector<std::string> names;
  for (int i = 1; i <= 20; ++i) names.push_back("cal" + std::to_string(100 + i).substr(1));
  ASSERT_NO_FATAL_FAILURE(seed_calendars(names, Json::array({{{"name", "lone.ics"}, {"data", one_event("lone", "Lone")}}})));
  const std::string gone = row_in(false, "lone", "cal01");
  ASSERT_FALSE(gone.empty());
  ASSERT_NO_FATAL_FAILURE(another_client_removes("lone", "cal01"));
  fake.script(FakeMatch{.method = "REPORT", .path = "/dav/home/user/cal07/"},
              {{.status = 403, .body = std::string("no search here"), .times = 0}});
  fake.clear_journal();

  ASSERT_EQ(remove(false, gone).code, 0);
  ASSERT_TRUE(eventually([&] { return q("SELECT COUNT(*) FROM events WHERE id = '" + gone + "'") == "0"; }, 30s))
      << "the delete that met 404 is not done: " << event_lines();
  EXPECT_EQ(requests("REPORT"), 0) << "the delete searched the other calendars";
  for (int pass = 0; pass < 2; ++pass) (void)sync();
  EXPECT_EQ(requests("DELETE"), 1) << "the delete was sent again";
  EXPECT_TRUE(told(gone).empty()) << told(gone).front().dump();
}

}  // namespace
}  // namespace brimlet::testing
