// A resource another client wrote with several to-dos and an event in it, and the time zone the event names. An
// edit of the event keeps the to-dos.
// Editing one to-do, at once or by the next pass, writes the whole resource again under the version the rows know,
// so the server keeps the other items and its own zone; a resource changed on the server since refuses the write
// and the server's copy wins.
// Deleting one takes only it off the server. Moving one to-do takes only its own part to the other calendar; a
// refused rewrite of the source undoes the move.
#include <string>

#include "fake_dav_program.h"
#include "support/imported_calendar.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

const std::string kZone =
    "BEGIN:VTIMEZONE\r\nTZID:Asia/Seoul\r\nX-ZONE-FROM:the-server\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
    "TZOFFSETFROM:+0900\r\nTZOFFSETTO:+0900\r\nTZNAME:KST\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";

std::string vtodo(const std::string& uid, const std::string& summary) {
  return "BEGIN:VTODO\r\nUID:" + uid + "\r\nDTSTAMP:20270101T000000Z\r\nSUMMARY:" + summary + "\r\nEND:VTODO\r\n";
}

std::string mixed_resource(const std::string& first_summary) {
  return imported_calendar(kZone + vtodo("task-a", first_summary) + vtodo("task-b", "Task B") +
                           "BEGIN:VEVENT\r\nUID:meet\r\nDTSTAMP:20270101T000000Z\r\n"
                           "DTSTART;TZID=Asia/Seoul:20270105T090000\r\nDURATION:PT1H\r\nSUMMARY:Meeting\r\n"
                           "END:VEVENT\r\n");
}

class SharedToDoResource : public FakeDavProgram {
 protected:
  void SetUp() override {
    FakeDavProgram::SetUp();
    if (IsSkipped()) return;
    sign_in();
    seed_server(mixed_resource("Task A"));
    switch_on_source_and_target("together", "other");
    if (HasFatalFailure()) return;
    ASSERT_EQ(q("SELECT COUNT(*) FROM todos WHERE calendar_id = '" + source + "'"), "2");
    ASSERT_EQ(q("SELECT COUNT(*) FROM events WHERE calendar_id = '" + source + "'"), "1");
  }
  // What another client leaves on the server; every seed gives the resource a new ETag.
  void seed_server(const std::string& mixed) {
    const Json both = Json::array({"VEVENT", "VTODO"});
    fake.control("POST", "/__fake/dav/seed",
                 {{"calendars", {{{"name", "together"}, {"displayname", "Together"}, {"components", both},
                                  {"resources", Json::array({{{"name", "mixed.ics"}, {"data", mixed}}})}},
                                 {{"name", "other"}, {"displayname", "Other"}, {"components", both},
                                  {"resources", Json::array()}}}}});
  }
  std::string source_text() const { return server()["together"]["resources"]["mixed.ics"]["data"]; }
  std::string todo_id(const std::string& uid) const { return q("SELECT id FROM todos WHERE uid = '" + uid + "'"); }
  Called edit(const std::string& uid, const std::string& summary) const {
    Json request{{"todo_id", todo_id(uid)}, {"summary", summary}, {"priority", 0}};
    return call(*sandbox, "update_todo_cmd", {{"accountId", account_id}, {"request", request}});
  }
  Called move(const std::string& uid) const {
    return call(*sandbox, "move_todo", {{"request", {{"todo_id", todo_id(uid)}, {"target_calendar_id", target}}}});
  }
  // The items, the event and the server's own zone, each once.
  void expect_whole(const std::string& text, int todos) const {
    EXPECT_EQ(count_of(text, "BEGIN:VTODO"), todos) << text;
    EXPECT_EQ(count_of(text, "UID:task-b\r"), 1) << text;
    EXPECT_EQ(count_of(text, "SUMMARY:Meeting\r"), 1) << text;
    EXPECT_EQ(count_of(text, "X-ZONE-FROM:the-server\r"), 1) << text;
  }
};

TEST_F(SharedToDoResource, EditsOfOneToDoKeepTheOtherItemsAndTheServersZone) {
  auto edited = edit("task-a", "Task A edited");
  ASSERT_EQ(edited.code, 0) << edited.value.dump();
  ASSERT_TRUE(eventually([&] { return source_text().find("SUMMARY:Task A edited\r") != std::string::npos; }, 20s));
  expect_whole(source_text(), 2);

  // The other to-do's rows took the rewritten resource's version: its own edit is not refused as stale, and it
  // carries the first edit along.
  auto done = call(*sandbox, "update_todo_status", {{"todoId", todo_id("task-b")}, {"completed", true}});
  ASSERT_EQ(done.code, 0) << done.value.dump();
  ASSERT_TRUE(eventually([&] { return source_text().find("STATUS:COMPLETED") != std::string::npos; }, 20s))
      << source_text();
  const std::string both = source_text();
  expect_whole(both, 2);
  EXPECT_EQ(count_of(both, "SUMMARY:Task A edited\r"), 1) << both;
  // Each row is marked pushed once the push has read the server's answer, a moment after the server holds the text.
  const auto push_states = [&] { return q("SELECT group_concat(IFNULL(push_status, '-')) FROM todos ORDER BY uid"); };
  EXPECT_TRUE(eventually([&] { return push_states() == "ok,ok"; }, 10s)) << push_states();
  for (const auto& put : fake.journal_for("/dav/home/user/together/mixed.ics"))
    if (put.method == "PUT") {
      EXPECT_TRUE(put.header("If-Match").has_value()) << "a PUT over the resource went blind";
    }

  auto synced = sync();
  ASSERT_EQ(synced.code, 0) << synced.value.dump();
  EXPECT_EQ(q("SELECT COUNT(*) FROM todos WHERE calendar_id = '" + source + "' AND deleted = 0"), "2");
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE calendar_id = '" + source + "' AND deleted = 0"), "1");
}

// The event's own edit carries the to-dos beside it, and their rows take the version it left.
TEST_F(SharedToDoResource, AnEditOfTheEventKeepsTheToDos) {
  auto updated = retitle_event(q("SELECT id FROM events WHERE uid = 'meet'"), "Meeting moved");
  ASSERT_EQ(updated.code, 0) << updated.value.dump();
  ASSERT_TRUE(eventually([&] { return source_text().find("SUMMARY:Meeting moved\r") != std::string::npos; }, 20s));
  const std::string text = source_text();
  EXPECT_EQ(count_of(text, "BEGIN:VTODO"), 2) << text;
  EXPECT_EQ(count_of(text, "UID:task-a\r"), 1) << text;
  EXPECT_EQ(count_of(text, "UID:task-b\r"), 1) << text;
  const std::string etag = server()["together"]["resources"]["mixed.ics"]["etag"];
  // The rows take it once the push has read the server's answer, a moment after the server holds the text.
  EXPECT_TRUE(eventually([&] { return q("SELECT group_concat(etag) FROM todos") == etag + "," + etag; }, 10s))
      << q("SELECT group_concat(etag) FROM todos") << " against " << etag;
}

// The edit the server could not take at once goes out again with the next pass, the other items with it.
TEST_F(SharedToDoResource, AnEditSentAgainByThePassKeepsTheOtherItems) {
  fake.script(FakeMatch{.method = "PUT", .path = "/dav/home/user/together/mixed.ics"},
              {{.status = 503, .body = "busy", .times = 0}});
  auto edited = edit("task-a", "Task A later");
  ASSERT_EQ(edited.code, 0) << edited.value.dump();
  ASSERT_TRUE(eventually([&] { return q("SELECT push_status FROM todos WHERE uid = 'task-a'") == "failed_transient"; },
                         60s))
      << q("SELECT IFNULL(push_status, '-') FROM todos WHERE uid = 'task-a'");
  fake.clear_scripts();
  auto synced = sync();
  ASSERT_EQ(synced.code, 0) << synced.value.dump();
  ASSERT_TRUE(eventually([&] { return source_text().find("SUMMARY:Task A later\r") != std::string::npos; }, 20s))
      << source_text();
  expect_whole(source_text(), 2);
}

TEST_F(SharedToDoResource, AnEditOverAServerChangeLetsTheServersCopyWin) {
  seed_server(mixed_resource("Task A from elsewhere"));
  const std::string theirs = source_text();
  auto edited = edit("task-a", "Task A mine");
  ASSERT_EQ(edited.code, 0) << edited.value.dump();
  ASSERT_TRUE(eventually([&] { return q("SELECT summary FROM todos WHERE uid = 'task-a'") == "Task A from elsewhere"; },
                         20s))
      << q("SELECT summary || ' ' || IFNULL(push_status, '-') FROM todos WHERE uid = 'task-a'");
  EXPECT_EQ(source_text(), theirs) << "the refused edit reached the server";
  EXPECT_EQ(q("SELECT dirty FROM todos WHERE uid = 'task-a'"), "0");
  EXPECT_EQ(q("SELECT COUNT(*) FROM todos WHERE calendar_id = '" + source + "' AND deleted = 0"), "2");
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE calendar_id = '" + source + "' AND deleted = 0"), "1");
}

TEST_F(SharedToDoResource, DeletingOneToDoLeavesTheOthersOnTheServer) {
  auto deleted = call(*sandbox, "delete_todo_cmd", {{"accountId", account_id}, {"todoId", todo_id("task-a")}});
  ASSERT_EQ(deleted.code, 0) << deleted.value.dump();
  ASSERT_TRUE(eventually([&] { return source_text().find("UID:task-a\r") == std::string::npos; }, 20s)) << source_text();
  expect_whole(source_text(), 1);
  ASSERT_TRUE(eventually([&] { return q("SELECT COUNT(*) FROM todos WHERE uid = 'task-a'") == "0"; }, 20s));
  auto synced = sync();
  ASSERT_EQ(synced.code, 0) << synced.value.dump();
  EXPECT_EQ(q("SELECT COUNT(*) FROM todos WHERE uid = 'task-b' AND deleted = 0"), "1");
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE uid = 'meet' AND deleted = 0"), "1");
}

TEST_F(SharedToDoResource, MovingOneToDoLeavesTheOthersInTheSourceResource) {
  auto moved = move("task-a");
  ASSERT_EQ(moved.code, 0) << moved.value.dump();

  const auto state = server();
  const std::string left = state["together"]["resources"]["mixed.ics"]["data"];
  expect_whole(left, 1);
  EXPECT_EQ(left.find("UID:task-a\r"), std::string::npos) << left;
  ASSERT_EQ(state["other"]["resources"].size(), 1u) << state.dump();
  const std::string arrived = state["other"]["resources"].begin().value()["data"];
  EXPECT_EQ(count_of(arrived, "BEGIN:VTODO"), 1) << arrived;
  EXPECT_EQ(count_of(arrived, "UID:task-a\r"), 1) << arrived;
  EXPECT_EQ(count_of(arrived, "BEGIN:VEVENT"), 0) << arrived;

  for (int i = 0; i < 2; ++i) {
    auto synced = sync();
    ASSERT_EQ(synced.code, 0) << synced.value.dump();
  }
  EXPECT_EQ(q("SELECT calendar_id FROM todos WHERE uid = 'task-a' AND deleted = 0"), target);
  EXPECT_EQ(q("SELECT calendar_id FROM todos WHERE uid = 'task-b' AND deleted = 0"), source);
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE uid = 'meet' AND calendar_id = '" + source + "' AND deleted = 0"), "1");
  // What stayed behind writes to its resource at the version the rewrite left.
  const std::string etag = server()["together"]["resources"]["mixed.ics"]["etag"];
  EXPECT_EQ(q("SELECT etag FROM todos WHERE uid = 'task-b'"), etag);
  EXPECT_EQ(q("SELECT etag FROM events WHERE uid = 'meet'"), etag);
}

TEST_F(SharedToDoResource, ASourceChangedOnTheServerRefusesTheMoveAndLosesNothing) {
  seed_server(mixed_resource("Task A from elsewhere"));
  const std::string theirs = source_text();
  auto moved = move("task-a");
  EXPECT_NE(moved.code, 0) << "a refused rewrite answered " << moved.value.dump();
  EXPECT_NE(moved.value.dump().find("412"), std::string::npos) << moved.value.dump();

  const auto state = server();
  EXPECT_EQ(state["together"]["resources"]["mixed.ics"]["data"], theirs);
  EXPECT_EQ(state["other"]["resources"].size(), 0u) << "the copy at the target stayed: " << state.dump();
  EXPECT_EQ(q("SELECT calendar_id FROM todos WHERE uid = 'task-a'"), source);
  auto synced = sync();
  ASSERT_EQ(synced.code, 0) << synced.value.dump();
  EXPECT_EQ(q("SELECT summary FROM todos WHERE uid = 'task-a' AND calendar_id = '" + source + "'"),
            "Task A from elsewhere");
  EXPECT_EQ(q("SELECT COUNT(*) FROM todos WHERE calendar_id = '" + target + "'"), "0");
}

}  // namespace
}  // namespace brimlet::testing
