// An edit that meets 412 over another client's newer copy which reads in part but which the pull cannot read whole
// (an exception of a series whose RECURRENCE-ID does not parse, a to-do whose DUE does not): the
// program has not read what won, so the edit is no conflict yet. It stays the user's, listed refused by the 412 and
// out of date, never clean, and is not sent again over that copy, pass after pass. Once another client's copy reads,
// the edit is judged as every 412 is: the conflict is told and the server's copy is listed, clean.
// The running program against the fake backend's DAV side.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "integration/calendar_sync/fake_dav_program.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

std::string series_text(const std::string& summary, const std::string& exception_id) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\nBEGIN:VEVENT\r\nUID:cut-series\r\n"
         "DTSTAMP:20270101T000000Z\r\nDTSTART:20270105T090000Z\r\nDTEND:20270105T093000Z\r\nRRULE:FREQ=WEEKLY;COUNT=4\r\n"
         "SUMMARY:" + summary + "\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nUID:cut-series\r\nDTSTAMP:20270101T000000Z\r\n"
         "RECURRENCE-ID:" + exception_id + "\r\nDTSTART:20270112T100000Z\r\nDTEND:20270112T103000Z\r\n"
         "SUMMARY:" + summary + " (moved)\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

std::string chores_text(const std::string& summary, const std::string& due) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\nBEGIN:VTODO\r\nUID:cut-chores\r\n"
         "DTSTAMP:20270101T000000Z\r\nDUE:" + due + "\r\nSUMMARY:" + summary + "\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
}

class UnreadableCopyAfter412 : public FakeDavProgram {
 protected:
  void SetUp() override {
    FakeDavProgram::SetUp();
    if (IsSkipped()) return;
    sign_in();
    held = {{"series.ics", series_text("Series", "20270112T090000Z")},
            {"chores.ics", chores_text("Chores", "20270105T100000Z")}};
    write_server();
    calendar = switch_on();
    ASSERT_FALSE(calendar.empty());
    ASSERT_EQ(sync().code, 0);
  }
  // Another client's writes: the calendar holds `held`, each resource under a new ETag.
  void write_server() {
    Json resources = Json::array();
    for (const auto& [name, text] : held) resources.push_back({{"name", name}, {"data", text}});
    fake.control("POST", "/__fake/dav/seed",
                 {{"calendars", {{{"name", "work"}, {"displayname", "work"},
                                  {"components", Json::array({"VEVENT", "VTODO"})}, {"resources", resources}}}}});
  }
  std::vector<Json> failures_of(const std::string& id) const {
    std::vector<Json> out;
    for (const auto& e : testing::event_lines(*events))
      if (e.value("event", "") == "db:calendar_sync_failed" && e["payload"].value("resource_id", "") == id &&
          e["payload"].value("op", "") != "pull")
        out.push_back(e["payload"]);
    return out;
  }
  int puts_to(const std::string& name) const {
    int n = 0;
    for (const auto& r : fake.journal())
      if (r.method == "PUT" && r.path == "/dav/home/user/work/" + name) ++n;
    return n;
  }
  std::map<std::string, std::string> held;
  std::string calendar;
};

struct CutCopy {
  const char* what;
  bool todo;
  std::string uid, name;
  std::string theirs_unreadable, theirs_readable;
  std::string mine, theirs;  // the edit's title, and that of the copy that reads
};

const std::vector<CutCopy>& cut_copies() {
  static const std::vector<CutCopy> cases = {
      {"a series whose exception's RECURRENCE-ID is cut", false, "cut-series", "series.ics",
       series_text("Series (theirs)", "2027090"), series_text("Series (theirs, mended)", "20270112T090000Z"),
       "Series (mine)", "Series (theirs, mended)"},
      {"a to-do whose DUE is cut", true, "cut-chores", "chores.ics", chores_text("Chores (theirs)", "2027090"),
       chores_text("Chores (theirs, mended)", "20270106T100000Z"), "Chores (mine)", "Chores (theirs, mended)"},
  };
  return cases;
}

class HeldOverCutCopy : public UnreadableCopyAfter412 {
 protected:
  std::string id_of(const CutCopy& c) const {
    return q(std::string("SELECT id FROM ") + (c.todo ? "todos" : "events") + " WHERE uid = '" + c.uid + "'" +
             (c.todo ? "" : " AND recurrence_id IS NULL"));
  }
  Json listed(const CutCopy& c) const { return c.todo ? listed_todo(id_of(c)) : listed_event(id_of(c)); }
  // Another client stores the copy that does not read whole; the user's edit meets it (412) and is held: listed as
  // the user made it, refused by the 412 and out of date, never clean, and sent no more, pass after pass.
  void edit_over_cut_copy(const CutCopy& c) {
    const std::string id = id_of(c);
    ASSERT_FALSE(id.empty());
    held[c.name] = c.theirs_unreadable;
    write_server();
    fake.clear_journal();
    Called edited;
    if (c.todo) {
      const Json request{{"todo_id", id}, {"summary", c.mine}, {"priority", 0}};
      edited = call(*sandbox, "update_todo_cmd", {{"accountId", account_id}, {"request", request}});
    } else {
      edited = retitle_event(id, c.mine);
    }
    ASSERT_EQ(edited.code, 0) << edited.value.dump();
    ASSERT_TRUE(eventually([&] { return !failures_of(id).empty(); }, 30s)) << event_lines();
    EXPECT_EQ(failures_of(id).back().value("status", 0), 412) << failures_of(id).back().dump();
    const Json held_out{{"state", "refused"}, {"status", 412}, {"out_of_date", true}};
    ASSERT_TRUE(eventually([&] { return listed(c)["push_status"] == held_out; }, 30s)) << listed(c).dump();
    for (int pass = 0; pass < 2; ++pass) {
      ASSERT_EQ(sync().code, 0);
      const Json shown = listed(c);
      EXPECT_EQ(shown["push_status"], held_out) << shown.dump();
      EXPECT_EQ(shown.value("summary", ""), c.mine) << shown.dump();
    }
    EXPECT_EQ(puts_to(c.name), 1) << "sent again over a copy the program has not read";
    EXPECT_EQ(server()["work"]["resources"][c.name].value("data", ""), c.theirs_unreadable);
  }
};

TEST_F(HeldOverCutCopy, TheEditIsHeldOutOfDateNeverCleanWhileTheCopyDoesNotRead) {
  for (const auto& c : cut_copies()) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(edit_over_cut_copy(c));
  }
}

TEST_F(HeldOverCutCopy, OnceTheCopyReadsTheEditLosesToItToldAndTheCopyIsListed) {
  for (const auto& c : cut_copies()) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(edit_over_cut_copy(c));
    const std::string id = id_of(c);
    const std::size_t told_before = failures_of(id).size();
    held[c.name] = c.theirs_readable;
    write_server();
    ASSERT_TRUE(eventually([&] {
      (void)sync();
      return listed(c).value("summary", "") == c.theirs;
    }, 30s)) << listed(c).dump();
    EXPECT_EQ(listed(c)["push_status"], Json({{"state", "clean"}, {"status", nullptr}, {"out_of_date", false}}))
        << listed(c).dump();
    ASSERT_TRUE(eventually([&] { return failures_of(id).size() > told_before; }, 15s)) << event_lines();
    EXPECT_EQ(failures_of(id).back().value("status", 0), 412) << failures_of(id).back().dump();
    EXPECT_EQ(puts_to(c.name), 1) << "the edit was sent over the copy that won";
    EXPECT_EQ(server()["work"]["resources"][c.name].value("data", ""), c.theirs_readable);
  }
}

}  // namespace
}  // namespace brimlet::testing
