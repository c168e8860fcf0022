// A pass after a move whose outcome the program could not tell (the server carried the MOVE out but answered 500,
// and the target could not be read to tell): the old calendar no longer lists the item. Its row is placed where the
// server has it, keeping its id, when the target holds the item (ours, or another client's copy that cannot be read,
// then listed out of date); it goes as any stale row when nothing is there; while the target cannot be read the row
// stays where it was and the next pass places it, the item listed once; an edit the user made meanwhile of the item
// as the target lists it is kept. A row held out of date before the move (another client's copy at the old place
// did not read) is no delete of another client's when the old place no longer has it: it too goes where the move
// took the item, still out of date.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "integration/calendar_sync/fake_dav_program.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

const std::string kMovedTodoText =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VTODO\r\nUID:mv-2\r\nDTSTAMP:20270101T000000Z\r\n"
    "SUMMARY:Paint fence\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";

enum class TargetHolds { ours, theirs_unreadable, nothing, unreadable_for_one_pass, pulled_copy_edited, read_unreadable_before };

struct PlacedCase {
  const char* name;
  bool todo;
  TargetHolds at_target;
};

void PrintTo(const PlacedCase& c, std::ostream* out) { *out << c.name; }

class PullAfterUnsettledMove : public FakeDavProgram, public ::testing::WithParamInterface<PlacedCase> {
 protected:
  void SetUp() override {
    FakeDavProgram::SetUp();
    if (IsSkipped()) return;
    sign_in();
    if (HasFatalFailure()) return;
    seed(Json::array({{{"name", "mv.ics"}, {"data", GetParam().todo ? kMovedTodoText : one_event("mv-2", "Planning")}}}));
    switch_on_source_and_target("from", "to");
    if (HasFatalFailure()) return;
    id = q("SELECT id FROM " + table() + " WHERE uid = 'mv-2'");
    ASSERT_FALSE(id.empty());
  }
  void seed(const Json& from) { seed_from_and_to(from, Json::array({GetParam().todo ? "VTODO" : "VEVENT"})); }
  std::string table() const { return GetParam().todo ? "todos" : "events"; }
  // Where the item's rows are: "calendar id:out of date" for each, "-" for none.
  std::string rows() const {
    return q("SELECT COALESCE(group_concat(id || '@' || calendar_id || ':' || out_of_date), '-') FROM " + table() +
             " WHERE uid = 'mv-2' AND deleted = 0");
  }
  std::string id;
};

TEST_P(PullAfterUnsettledMove, TheRowGoesWhereTheServerHasTheItem) {
  const auto& c = GetParam();
  // Another client's copy that does not read, pulled before the move: the row is held out of date.
  const std::string held = c.at_target == TargetHolds::read_unreadable_before ? "1" : "0";
  if (c.at_target == TargetHolds::read_unreadable_before) {
    auto other = fake.control("POST", "/__fake/dav/other", {{"uid", "mv-2"}, {"marker", "theirs"}, {"unreadable", true}});
    ASSERT_TRUE(other.value("found", false)) << other.dump();
    auto synced = sync();
    ASSERT_EQ(synced.code, 0) << synced.value.dump();
    ASSERT_EQ(rows(), id + "@" + source + ":1");
  }
  fake.script(FakeMatch{.method = "MOVE", .path = "/dav/home/user/from/mv.ics"},
              {{.status = 500, .body = std::string("oops"), .times = 0, .apply = true}});
  fake.script(FakeMatch{.method = "GET", .path = "/dav/home/user/to/*"}, {{.status = 503, .times = 0}});
  auto moved = call(*sandbox, c.todo ? "move_todo" : "move_event",
                    {{"request", {{c.todo ? "todo_id" : "event_id", id}, {"target_calendar_id", target}}}});
  ASSERT_NE(moved.code, 0) << moved.value.dump();
  fake.clear_scripts();
  ASSERT_EQ(rows(), id + "@" + source + ":" + held) << "listed where it was";

  if (c.at_target == TargetHolds::theirs_unreadable) {
    auto other = fake.control("POST", "/__fake/dav/other", {{"uid", "mv-2"}, {"marker", "theirs"}, {"unreadable", true}});
    ASSERT_TRUE(other.value("found", false)) << other.dump();
  } else if (c.at_target == TargetHolds::nothing) {
    seed(Json::array());
  } else if (c.at_target == TargetHolds::unreadable_for_one_pass || c.at_target == TargetHolds::pulled_copy_edited) {
    fake.script(FakeMatch{.method = "GET", .path = "/dav/home/user/to/*"}, {{.status = 503, .times = 0}});
  }
  auto synced = sync();
  ASSERT_EQ(synced.code, 0) << synced.value.dump();
  if (c.at_target == TargetHolds::unreadable_for_one_pass) {
    // The target's own pull may list the item there meanwhile; the row stays until the next pass places it.
    EXPECT_NE(rows().find(id + "@" + source + ":0"), std::string::npos) << "dropped while the target could not be read";
    fake.clear_scripts();
    synced = sync();
    ASSERT_EQ(synced.code, 0) << synced.value.dump();
  }
  if (c.at_target == TargetHolds::pulled_copy_edited) {
    // The user edits the item as listed at the target (the target's own pull may have stored it there): that edit
    // is never replaced by the rows the move left behind, and the item ends listed once.
    const std::string there = q("SELECT id FROM events WHERE uid = 'mv-2' AND deleted = 0 AND calendar_id = '" + target + "'");
    ASSERT_FALSE(there.empty()) << rows();
    const Json request = {{"event_id", there}, {"summary", "Edited there"}, {"dtstart", "2027-01-05T09:00:00Z"},
                          {"dtend", "2027-01-05T10:00:00Z"}, {"all_day", false}, {"alarms", Json::array()},
                          {"attendees", Json::array()}};
    // Its push waits (the server busy) through the next pass, which reads the target again.
    fake.clear_scripts();
    fake.script(FakeMatch{.method = "PUT", .path = "/dav/home/user/to/*"}, {{.status = 503, .times = 0}});
    auto edited = call(*sandbox, "update_event", {{"accountId", account_id}, {"request", request}});
    ASSERT_EQ(edited.code, 0) << edited.value.dump();
    ASSERT_TRUE(eventually([&] { return q("SELECT dirty FROM events WHERE id = '" + there + "'") == "1"; }, 10s));
    synced = sync();
    ASSERT_EQ(synced.code, 0) << synced.value.dump();
    EXPECT_EQ(q("SELECT summary FROM events WHERE id = '" + there + "'"), "Edited there") << rows();
    fake.clear_scripts();
    ASSERT_TRUE(eventually([&] {
      (void)sync();
      const std::string held = server()["to"]["resources"].dump();
      return held.find("Edited there") != std::string::npos &&
             q("SELECT COUNT(*) FROM events WHERE uid = 'mv-2' AND deleted = 0") == "1" &&
             q("SELECT summary FROM events WHERE uid = 'mv-2' AND deleted = 0") == "Edited there";
    }, 30s)) << rows() << " " << server()["to"].dump();
    EXPECT_EQ(q("SELECT calendar_id FROM events WHERE uid = 'mv-2' AND deleted = 0"), target);
    return;
  }
  // A second pass reads the target as it now stands for the row.
  synced = sync();
  ASSERT_EQ(synced.code, 0) << synced.value.dump();
  switch (c.at_target) {
    case TargetHolds::ours:
    case TargetHolds::unreadable_for_one_pass:
      EXPECT_EQ(rows(), id + "@" + target + ":0");
      EXPECT_EQ(q("SELECT dirty FROM " + table() + " WHERE id = '" + id + "'"), "0");
      break;
    case TargetHolds::theirs_unreadable:
    case TargetHolds::read_unreadable_before:
      EXPECT_EQ(rows(), id + "@" + target + ":1") << "another client's copy that cannot be read: out of date";
      break;
    case TargetHolds::nothing:
      EXPECT_EQ(rows(), "-");
      break;
    case TargetHolds::pulled_copy_edited:
      break;
  }
  EXPECT_EQ(q("SELECT COUNT(*) FROM unsettled_moves"), "0") << "the move is settled by the pass";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PullAfterUnsettledMove,
    ::testing::Values(PlacedCase{"EventOurCopy", false, TargetHolds::ours},
                      PlacedCase{"EventAnotherClientsUnreadableCopy", false, TargetHolds::theirs_unreadable},
                      PlacedCase{"EventNothingThere", false, TargetHolds::nothing},
                      PlacedCase{"EventTargetUnreadableForAPass", false, TargetHolds::unreadable_for_one_pass},
                      PlacedCase{"EventEditedAtTheTargetMeanwhile", false, TargetHolds::pulled_copy_edited},
                      PlacedCase{"TodoOurCopy", true, TargetHolds::ours},
                      PlacedCase{"TodoAnotherClientsUnreadableCopy", true, TargetHolds::theirs_unreadable},
                      PlacedCase{"EventOutOfDateBeforeTheMove", false, TargetHolds::read_unreadable_before},
                      PlacedCase{"TodoOutOfDateBeforeTheMove", true, TargetHolds::read_unreadable_before}),
    [](const ::testing::TestParamInfo<PlacedCase>& info) { return std::string(info.param.name); });

// The user edits the item right after that move: the edit's push meets the item gone from its old address and
// follows it to where the move took it while the pass, reading that place, places the same rows there. Whichever
// lands first, the other leaves the rows where they now stand and the edit goes there: the item stays listed once,
// at the target, holding the user's edit out of date over the other client's copy it cannot read, never dropped as
// a stale copy of itself nor held unsent as if the item were nowhere.
class PullBesideFollowingPush : public PullAfterUnsettledMove {
 protected:
  const std::string edit = "Edited after the move";

  void move_answered_500_onto_unreadable_copy() {
    fake.script(FakeMatch{.method = "MOVE", .path = "/dav/home/user/from/mv.ics"},
                {{.status = 500, .body = std::string("oops"), .times = 0, .apply = true}});
    fake.script(FakeMatch{.method = "GET", .path = "/dav/home/user/to/*"}, {{.status = 503, .times = 0}});
    auto moved = call(*sandbox, GetParam().todo ? "move_todo" : "move_event",
                      {{"request", {{GetParam().todo ? "todo_id" : "event_id", id}, {"target_calendar_id", target}}}});
    ASSERT_NE(moved.code, 0) << moved.value.dump();
    fake.clear_scripts();
    auto other = fake.control("POST", "/__fake/dav/other", {{"uid", "mv-2"}, {"marker", "theirs"}, {"unreadable", true}});
    ASSERT_TRUE(other.value("found", false)) << other.dump();
  }
  void edit_item() {
    Called edited;
    if (GetParam().todo) {
      const Json listed = listed_todo(id);
      ASSERT_FALSE(listed.empty());
      const Json request{{"todo_id", id}, {"summary", edit}, {"due", listed["due"]},
                         {"start_date", listed["start_date"]}, {"priority", listed["priority"]}};
      edited = call(*sandbox, "update_todo_cmd", {{"accountId", account_id}, {"request", request}});
    } else {
      edited = retitle_event(id, edit);
    }
    ASSERT_EQ(edited.code, 0) << edited.value.dump();
  }
  bool journalled(const std::string& method, const std::string& path_start) const {
    for (const auto& r : fake.journal())
      if (r.method == method && r.path.starts_with(path_start)) return true;
    return false;
  }
  void push_follows_after_the_pass_placed(const std::string& method);
  void expect_listed_with_the_edit() {
    // The edit's push meets the copy it cannot read where the item went.
    const auto met = [&] {
      for (const auto& r : fake.journal())
        if (r.method == "PUT" && r.path.starts_with("/dav/home/user/to/") && r.status == 412) return true;
      return false;
    };
    ASSERT_TRUE(eventually(met, 20s)) << "the edit never followed the item: " << rows();
    fake.clear_scripts();
    auto synced = sync();
    ASSERT_EQ(synced.code, 0) << synced.value.dump();
    EXPECT_EQ(rows(), id + "@" + target + ":1") << "listed once, out of date over the copy it cannot read";
    EXPECT_EQ(q("SELECT summary FROM " + table() + " WHERE id = '" + id + "'"), edit);
    EXPECT_EQ(q("SELECT dirty FROM " + table() + " WHERE id = '" + id + "'"), "1");
  }
};

TEST_P(PullBesideFollowingPush, ThePassPlacingTheRowsAfterThePushFollowedKeepsThem) {
  move_answered_500_onto_unreadable_copy();
  if (HasFatalFailure()) return;
  // The edit's write at the old address is answered late, so that its push follows the item only once the pass
  // reads the target; the pass's read of it is answered later still, after the push has taken the rows there.
  fake.script(FakeMatch{.method = "PUT", .path = "/dav/home/user/from/*"}, {{.delay = 2000ms}});
  fake.script(FakeMatch{.method = "GET", .path = "/dav/home/user/to/*"}, {{.delay = 4000ms}});
  edit_item();
  if (HasFatalFailure()) return;
  auto synced = sync();
  ASSERT_EQ(synced.code, 0) << synced.value.dump();
  expect_listed_with_the_edit();
}

// The push's look for the item in the target (`method` its request there) is answered late: a whole pass places the
// rows meanwhile, settling the move.
void PullBesideFollowingPush::push_follows_after_the_pass_placed(const std::string& method) {
  move_answered_500_onto_unreadable_copy();
  if (HasFatalFailure()) return;
  fake.clear_journal();
  fake.script(FakeMatch{.method = method, .path = "/dav/home/user/to/*"}, {{.delay = 4000ms}});
  edit_item();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(eventually([&] { return journalled(method, "/dav/home/user/to/"); }, 10s));
  auto synced = sync();
  ASSERT_EQ(synced.code, 0) << synced.value.dump();
  EXPECT_EQ(rows().find(id + "@" + target + ":"), 0u) << "the pass places the rows where the move took the item";
  expect_listed_with_the_edit();
}

// Held in its search: the move settled, the search finds nothing to follow, and the rows already stand there.
TEST_P(PullBesideFollowingPush, ThePushSearchingAfterThePassPlacedTheRowsSendsTheEditThere) {
  push_follows_after_the_pass_placed("REPORT");
}

// Held in its read of the copy where the move went, after the search: it then takes rows already taken.
TEST_P(PullBesideFollowingPush, ThePushPlacingTheRowsAfterThePassPlacedThemKeepsThem) {
  push_follows_after_the_pass_placed("GET");
}

INSTANTIATE_TEST_SUITE_P(Cases, PullBesideFollowingPush,
                         ::testing::Values(PlacedCase{"Todo", true, TargetHolds::theirs_unreadable},
                                           PlacedCase{"Event", false, TargetHolds::theirs_unreadable}),
                         [](const ::testing::TestParamInfo<PlacedCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brimlet::testing
