// A delete made after a move whose outcome the program could not tell: the server carried the MOVE out but answered
// 500 (or its answer was lost), and the look that settles such an answer failed too (the target's GET answered 503), so the item stayed listed
// at its old place. The delete then meets 404 there. It is done only once it reached the item where the server has
// it: the copy at the target is deleted when it is the item's own copy; another client's copy there, or none, stays
// as the server has it, and a delete that gives way to another client's copy is told as refused (412). While the target cannot be read the delete stays pending, told as failed, and a pass sends it
// again; a pass that lists the copy at the target meanwhile makes it an item of its own, which the delete leaves. For events and to-dos, from the delete command and from a pass's re-push, after a restart too, and where the
// old address answers the delete's If-Match with 412 rather than 404.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "integration/calendar_sync/fake_dav_program.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

const std::string kEventText = one_event("mv-1", "Planning");
const std::string kTodoText =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VTODO\r\nUID:mv-1\r\nDTSTAMP:20270101T000000Z\r\n"
    "SUMMARY:Paint fence\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";

enum class AtTarget { ours, theirs, nothing };

struct UnsettledDelete {
  const char* name;
  bool todo;
  AtTarget at_target;          // what the target holds when the delete goes out
  bool target_unreadable;      // the target's GET keeps failing through the delete's own turn
  bool source_delete_fails;    // the DELETE at the old address answers 503: the pass's re-push sends it again
  bool old_answers_412 = false;  // the old address answers its If-Match with 412, as a server may for a resource gone
  bool restart = false;          // the program restarts between the move and the delete
  bool move_answer_lost = false; // the MOVE's answer never comes (the connection dropped) rather than a 500
};

void PrintTo(const UnsettledDelete& c, std::ostream* out) { *out << c.name; }

// The push failures the page was told of for the delete.
std::vector<Json> delete_failures(const Process& events) {
  std::vector<Json> out;
  for (const auto& e : testing::event_lines(events))
    if (e.value("event", "") == "db:calendar_sync_failed" && e["payload"].value("op", "") == "delete")
      out.push_back(e["payload"]);
  return out;
}

class DeleteAfterUnsettledMove : public FakeDavProgram, public ::testing::WithParamInterface<UnsettledDelete> {
 protected:
  void SetUp() override {
    FakeDavProgram::SetUp();
    if (IsSkipped()) return;
    sign_in();
    if (HasFatalFailure()) return;
    seed_both(Json::array({{{"name", "mv.ics"}, {"data", text()}}}));
    switch_on_source_and_target("from", "to");
    if (HasFatalFailure()) return;
    id = q("SELECT id FROM " + table() + " WHERE uid = 'mv-1'");
    ASSERT_FALSE(id.empty());
  }
  // "from" holding these resources, "to" empty.
  void seed_both(const Json& from) { seed_from_and_to(from, Json::array({GetParam().todo ? "VTODO" : "VEVENT"})); }
  const std::string& text() const { return GetParam().todo ? kTodoText : kEventText; }
  std::string table() const { return GetParam().todo ? "todos" : "events"; }
  Json target_resources() const { return server()["to"]["resources"]; }
  std::string rows() const {
    return q("SELECT COALESCE(group_concat(calendar_id || ':' || deleted || dirty), '-') FROM " + table() +
             " WHERE uid = 'mv-1'");
  }
  Called remove() const {
    if (GetParam().todo) return call(*sandbox, "delete_todo_cmd", {{"accountId", account_id}, {"todoId", id}});
    return call(*sandbox, "delete_event_cmd", {{"accountId", account_id}, {"eventId", id}});
  }
  std::string id;
};

TEST_P(DeleteAfterUnsettledMove, TheDeleteIsDoneOnlyWhereTheServerHasTheItem) {
  const auto& c = GetParam();
  // The server moves the item but answers 500, and the target cannot be read to tell.
  FakeAnswer move{.status = 500, .body = std::string("oops"), .times = 0, .apply = true};
  if (c.move_answer_lost) move = FakeAnswer{.drop = true, .times = 0, .apply = true};
  fake.script(FakeMatch{.method = "MOVE", .path = "/dav/home/user/from/mv.ics"}, {move});
  fake.script(FakeMatch{.method = "GET", .path = "/dav/home/user/to/*"}, {{.status = 503, .times = 0}});
  auto moved = call(*sandbox, c.todo ? "move_todo" : "move_event",
                    {{"request", {{c.todo ? "todo_id" : "event_id", id}, {"target_calendar_id", target}}}});
  ASSERT_NE(moved.code, 0) << moved.value.dump();
  fake.clear_scripts();
  ASSERT_EQ(server()["from"]["resources"].size(), 0u);
  ASSERT_EQ(target_resources().size(), 1u);
  ASSERT_EQ(rows(), source + ":00") << "listed where it was";
  const std::string moved_name = target_resources().begin().key();

  if (c.at_target == AtTarget::theirs) {
    auto other = fake.control("POST", "/__fake/dav/other", {{"uid", "mv-1"}, {"marker", "theirs"}});
    ASSERT_TRUE(other.value("found", false)) << other.dump();
  } else if (c.at_target == AtTarget::nothing) {
    seed_both(Json::array());
  }
  const Json before = target_resources();
  if (c.restart) {
    instance->stop();
    instance = start(*sandbox, "restarted");
  }
  if (c.old_answers_412)
    fake.script(FakeMatch{.method = "DELETE", .path = "/dav/home/user/from/mv.ics"},
                {{.status = 412, .body = std::string("precondition failed"), .times = 0}});
  if (c.target_unreadable) fake.script(FakeMatch{.method = "GET", .path = "/dav/home/user/to/*"}, {{.status = 503, .times = 0}});
  if (c.source_delete_fails)
    fake.script(FakeMatch{.method = "DELETE", .path = "/dav/home/user/from/mv.ics"}, {{.status = 503, .times = 0}});
  fake.clear_journal();
  auto removed = remove();
  ASSERT_EQ(removed.code, 0) << removed.value.dump();

  if (c.target_unreadable || c.source_delete_fails) {
    // Not done: the item may live on at the target. The delete waits, told as failed, nothing deleted there.
    ASSERT_TRUE(eventually([&] { return !delete_failures(*events).empty(); }, 30s)) << event_lines();
    EXPECT_EQ(delete_failures(*events).back().value("resource_id", ""), id);
    EXPECT_EQ(rows(), source + ":11") << "the delete stays pending";
    EXPECT_EQ(target_resources(), before);
    if (c.target_unreadable) {
      // A pass while the target still cannot be read sends the delete again, and it stays pending.
      fake.clear_journal();
      auto synced = sync();
      ASSERT_EQ(synced.code, 0) << synced.value.dump();
      int looked = 0;
      for (const auto& r : fake.journal()) looked += r.method == "GET" && r.path == "/dav/home/user/to/" + moved_name;
      EXPECT_GT(looked, 0) << "the pass did not try the delete again";
      EXPECT_EQ(q("SELECT deleted || dirty FROM " + table() + " WHERE id = '" + id + "'"), "11");
      EXPECT_EQ(target_resources(), before);
    }
    fake.clear_scripts();
    auto synced = sync();
    ASSERT_EQ(synced.code, 0) << synced.value.dump();
  }
  ASSERT_TRUE(eventually([&] { return rows() == "-" || rows() == target + ":00"; }, 30s)) << rows();

  const Json after = target_resources();
  // The pass that ran while the target could not be read pulled the target, which lists the moved copy as an item of
  // its own: a copy the program lists as another row is never the deleted item, which is done at its old address.
  const bool listed_at_target = c.target_unreadable;
  if (c.at_target == AtTarget::ours && listed_at_target) {
    EXPECT_EQ(after, before) << "the copy listed at the target as an item of its own was deleted";
  } else if (c.at_target == AtTarget::ours) {
    EXPECT_EQ(after.size(), 0u) << "the moved copy lives on: " << after.dump();
    bool conditional = false;
    for (const auto& r : fake.journal())
      if (r.method == "DELETE" && r.path == "/dav/home/user/to/" + moved_name)
        conditional = r.header("If-Match") == before[moved_name].value("etag", "");
    EXPECT_TRUE(conditional) << "the copy at the target is deleted under the ETag it was read with";
  } else {
    EXPECT_EQ(after, before) << "another client's copy, or none, stays as the server has it";
  }
  if (c.at_target == AtTarget::theirs) {
    // The item lives on with another client's version: the delete gave way, and the user is told.
    ASSERT_TRUE(eventually([&] {
      const auto told = delete_failures(*events);
      return !told.empty() && told.back().value("status", 0) == 412;
    }, 30s)) << event_lines();
  }
  EXPECT_EQ(server()["from"]["resources"].size(), 0u);
  // The next passes agree with the server: the deleted item does not come back, another client's copy is listed.
  for (int pass = 0; pass < 2; ++pass) {
    auto synced = sync();
    ASSERT_EQ(synced.code, 0) << synced.value.dump();
  }
  EXPECT_EQ(rows(), c.at_target == AtTarget::theirs || listed_at_target ? target + ":00" : "-");
  EXPECT_EQ(target_resources(), after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeleteAfterUnsettledMove,
    ::testing::Values(
        UnsettledDelete{"EventMovedCopyDeleted", false, AtTarget::ours, false, false},
        UnsettledDelete{"EventWaitsWhileTheTargetCannotBeRead", false, AtTarget::ours, true, false},
        UnsettledDelete{"EventRepushedByAPass", false, AtTarget::ours, false, true},
        UnsettledDelete{"EventAnotherClientsCopyStays", false, AtTarget::theirs, false, false},
        UnsettledDelete{"EventNothingAtTheTarget", false, AtTarget::nothing, false, false},
        UnsettledDelete{"EventOldAddressAnswers412", false, AtTarget::ours, false, false, true},
        UnsettledDelete{"EventAfterARestart", false, AtTarget::ours, false, false, false, true},
        UnsettledDelete{"EventMoveAnswerLost", false, AtTarget::ours, false, false, false, false, true},
        UnsettledDelete{"TodoMovedCopyDeleted", true, AtTarget::ours, false, false},
        UnsettledDelete{"TodoWaitsWhileTheTargetCannotBeRead", true, AtTarget::ours, true, false},
        UnsettledDelete{"TodoRepushedByAPass", true, AtTarget::ours, false, true},
        UnsettledDelete{"TodoAnotherClientsCopyStays", true, AtTarget::theirs, false, false}),
    [](const ::testing::TestParamInfo<UnsettledDelete>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brimlet::testing
