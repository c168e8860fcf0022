// Moving one event out of a resource it shares with others (what an imported calendar often is) to another
// calendar: the others stay in the source resource on the server and in the source calendar here; the moved one
// arrives at the target as a resource of its own. A source that changed on the server since the last pull refuses
// the rewrite: the move answers the failure, the target copy is taken back and nothing is lost. A copy already at the
// target is judged as any create judges what it meets.
#include <string>

#include "fake_dav_program.h"
#include "support/imported_calendar.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

int uids_in(const std::string& text) { return count_of(text, "\nUID:"); }

class SharedResourceMove : public FakeDavProgram {
 protected:
  void SetUp() override {
    FakeDavProgram::SetUp();
    if (IsSkipped()) return;
    sign_in();
    const std::string all = imported_calendar(imported_vevent("t0", 0) + imported_vevent("t1", 1) + imported_vevent("t2", 2));
    fake.control("POST", "/__fake/dav/seed",
                 {{"calendars", {{{"name", "together"}, {"displayname", "Together"},
                                  {"resources", Json::array({{{"name", "all.ics"}, {"data", all}}})}},
                                 {{"name", "other"}, {"displayname", "Other"}, {"resources", Json::array()}}}}});
    switch_on_source_and_target("together", "other");
    if (HasFatalFailure()) return;
    ASSERT_EQ(q("SELECT COUNT(*) FROM events WHERE calendar_id = '" + source + "'"), "3");
  }
  Called move(const std::string& uid) const {
    const std::string id = q("SELECT id FROM events WHERE uid = '" + uid + "'");
    return call(*sandbox, "move_event", {{"request", {{"event_id", id}, {"target_calendar_id", target}}}});
  }
  std::string where(const std::string& uid) const {
    return q("SELECT group_concat(calendar_id) FROM events WHERE uid = '" + uid + "' AND deleted = 0");
  }
};

TEST_F(SharedResourceMove, TheOtherEventsStayInTheSourceResource) {
  auto moved = move("t1");
  ASSERT_EQ(moved.code, 0) << moved.value.dump();

  const auto state = server();
  const std::string left = state["together"]["resources"]["all.ics"]["data"];
  EXPECT_EQ(uids_in(left), 2) << left;
  EXPECT_EQ(left.find("\nUID:t1\r"), std::string::npos) << left;
  ASSERT_EQ(state["other"]["resources"].size(), 1u) << state.dump();
  const std::string arrived = state["other"]["resources"].begin().value()["data"];
  EXPECT_EQ(uids_in(arrived), 1) << arrived;
  EXPECT_NE(arrived.find("\nUID:t1\r"), std::string::npos) << arrived;

  // Two passes later every row is where the server keeps it, once.
  for (int i = 0; i < 2; ++i) {
    auto synced = sync();
    ASSERT_EQ(synced.code, 0) << synced.value.dump();
  }
  EXPECT_EQ(where("t0"), source);
  EXPECT_EQ(where("t2"), source);
  EXPECT_EQ(where("t1"), target);
  // The events left behind still write to their resource: their ETag is the rewritten resource's.
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE calendar_id = '" + source + "' AND dirty = 0 AND etag = '" +
              server()["together"]["resources"]["all.ics"]["etag"].get<std::string>() + "'"),
            "2");
}

TEST_F(SharedResourceMove, ASourceChangedOnTheServerRefusesTheMoveAndLosesNothing) {
  fake.script(FakeMatch{.method = "PUT", .path = "/dav/home/user/together/all.ics"},
              {{.status = 412, .body = "precondition failed"}});
  auto moved = move("t1");
  EXPECT_NE(moved.code, 0) << "a refused rewrite answered " << moved.value.dump();
  EXPECT_NE(moved.value.dump().find("412"), std::string::npos) << moved.value.dump();

  const auto state = server();
  EXPECT_EQ(uids_in(state["together"]["resources"]["all.ics"]["data"]), 3);
  EXPECT_EQ(state["other"]["resources"].size(), 0u) << "the copy at the target stayed: " << state.dump();
  EXPECT_EQ(where("t1"), source);
  fake.clear_scripts();
  auto synced = sync();
  ASSERT_EQ(synced.code, 0) << synced.value.dump();
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE calendar_id = '" + source + "' AND deleted = 0"), "3");
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE calendar_id = '" + target + "'"), "0");
}

// What the target already holds when one event moves out of the shared resource.
enum class SharedMoveMeets { our_cut_copy, unreadable_copy, their_copy };

struct SharedMoveTargetCase {
  const char* name;
  SharedMoveMeets held;
};

void PrintTo(const SharedMoveTargetCase& c, std::ostream* os) { *os << c.name; }

// The copy a move puts at its target is judged on what it meets there, as every create is: a copy of ours (an earlier
// move cut short, the item changed since) is ours and the move goes on; another client's copy is kept, the move
// refused with 412, a conflict when it can be read and the event listed out of date when it cannot.
class SharedResourceMoveTarget : public SharedResourceMove, public ::testing::WithParamInterface<SharedMoveTargetCase> {
 protected:
  // The row in the source calendar: the target's pull may list another of the same UID.
  Called move_from_source(const std::string& uid) const {
    const std::string id = source_row(uid);
    return call(*sandbox, "move_event", {{"request", {{"event_id", id}, {"target_calendar_id", target}}}});
  }
  std::string source_row(const std::string& uid) const {
    return q("SELECT id FROM events WHERE uid = '" + uid + "' AND calendar_id = '" + source + "' AND deleted = 0");
  }
  // The calendars again as the server holds them, with `copy` at the target under the name a move of `uid` takes.
  void place_at_target(const std::string& uid, const std::string& copy) {
    const Json state = server();
    const std::string all = state["together"]["resources"]["all.ics"]["data"];
    fake.control("POST", "/__fake/dav/seed",
                 {{"calendars", {{{"name", "together"}, {"displayname", "Together"},
                                  {"resources", Json::array({{{"name", "all.ics"}, {"data", all}}})}},
                                 {{"name", "other"}, {"displayname", "Other"},
                                  {"resources", Json::array({{{"name", uid + ".ics"}, {"data", copy}}})}}}}});
    auto synced = sync();
    ASSERT_EQ(synced.code, 0) << synced.value.dump();
  }
};

TEST_P(SharedResourceMoveTarget, AMoveJudgesTheCopyItMeetsAtTheTarget) {
  const std::string copy_name = GetParam().held == SharedMoveMeets::our_cut_copy ? "t0.ics" : "t1.ics";
  const std::string path = "/dav/home/user/other/" + copy_name;
  if (GetParam().held == SharedMoveMeets::our_cut_copy) {
    // The first move's copy lands, and no answer to it ever comes: the move fails, the copy stays.
    fake.script(FakeMatch{.method = "PUT", .path = path}, {{.drop = true, .times = 0, .apply = true}});
    auto cut = move_from_source("t0");
    EXPECT_NE(cut.code, 0) << cut.value.dump();
    fake.clear_scripts();
    ASSERT_TRUE(server()["other"]["resources"].contains(copy_name)) << server().dump();
    // Another client changes the event where it still is; the pass brings that here.
    auto edited = fake.control("POST", "/__fake/dav/other", {{"uid", "t0"}, {"marker", "later"}});
    ASSERT_EQ(edited.value("collection", ""), "together") << edited.dump();
    auto synced = sync();
    ASSERT_EQ(synced.code, 0) << synced.value.dump();

    auto moved = move_from_source("t0");
    ASSERT_EQ(moved.code, 0) << moved.value.dump();
    const auto state = server();
    const std::string arrived = state["other"]["resources"][copy_name]["data"];
    EXPECT_NE(arrived.find("X-FAULT-OTHER:later"), std::string::npos) << arrived;
    EXPECT_EQ(uids_in(arrived), 1) << arrived;
    const std::string left = state["together"]["resources"]["all.ics"]["data"];
    EXPECT_EQ(uids_in(left), 2) << left;
    EXPECT_EQ(left.find("\nUID:t0\r"), std::string::npos) << left;
    auto again = sync();
    ASSERT_EQ(again.code, 0) << again.value.dump();
    EXPECT_EQ(where("t0"), target);
    return;
  }

  const bool unreadable = GetParam().held == SharedMoveMeets::unreadable_copy;
  // Theirs holds an alarm that never closes, or is an event of theirs the program reads.
  const std::string theirs =
      unreadable ? "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\nBEGIN:VEVENT\r\nUID:t1\r\n"
                   "DTSTAMP:20270101T000000Z\r\nDTSTART:20270102T090000Z\r\nSUMMARY:Theirs\r\nBEGIN:VALARM\r\n"
                   "ACTION:DISPLAY\r\nTRIGGER:-PT5M\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"
                 : one_event("t1", "Theirs");
  place_at_target("t1", theirs);
  if (HasFatalFailure()) return;
  const std::string held_etag = server()["other"]["resources"][copy_name]["etag"];
  const std::string id = source_row("t1");
  ASSERT_FALSE(id.empty());

  auto moved = move_from_source("t1");
  EXPECT_NE(moved.code, 0) << "a move over another client's copy answered " << moved.value.dump();
  EXPECT_NE(moved.value.dump().find("412"), std::string::npos) << moved.value.dump();
  const auto state = server();
  EXPECT_EQ(state["other"]["resources"][copy_name]["etag"], held_etag) << state.dump();
  EXPECT_EQ(state["other"]["resources"][copy_name]["data"], theirs);
  EXPECT_EQ(uids_in(state["together"]["resources"]["all.ics"]["data"]), 3);
  EXPECT_EQ(source_row("t1"), id);
  EXPECT_EQ(listed_event(id)["push_status"].value("out_of_date", !unreadable), unreadable)
      << listed_event(id).dump();
  EXPECT_EQ(listed_event(id).value("summary", ""), "Imported 1");
}

INSTANTIATE_TEST_SUITE_P(
    Held, SharedResourceMoveTarget,
    ::testing::Values(SharedMoveTargetCase{"OurCopyAnEarlierMoveLeft", SharedMoveMeets::our_cut_copy},
                      SharedMoveTargetCase{"AnotherClientsUnreadableCopy", SharedMoveMeets::unreadable_copy},
                      SharedMoveTargetCase{"AnotherClientsReadableCopy", SharedMoveMeets::their_copy}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brimlet::testing
