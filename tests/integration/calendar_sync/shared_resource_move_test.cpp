// Moving one event out of a resource it shares with others (what an imported calendar often is) to another
// calendar: the others stay in the source resource on the server and in the source calendar here; the moved one
// arrives at the target as a resource of its own. A source that changed on the server since the last pull refuses
// the rewrite: the move answers the failure, the target copy is taken back and nothing is lost.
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

}  // namespace
}  // namespace brimlet::testing
