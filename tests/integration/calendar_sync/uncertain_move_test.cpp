// A MOVE the server carried out but answered with an error (a 207 with an error inside, a 500): the program looks at
// the source and the target, finds the event at the target only, and settles there: one row, in the target, through
// passes and a restart, as the server holds one resource. A 500 the server did not act on leaves the event where it
// was, here and there. Each MOVE is sent once.
#include <string>

#include "fake_dav_program.h"

namespace brimlet::testing {
namespace {

using Json = nlohmann::json;

const std::string kMovingEvent = one_event("ev-1", "Planning");

struct UncertainMove {
  const char* name;
  FakeAnswer move;
  bool server_moved;  // whether the server carried the MOVE out
};

void PrintTo(const UncertainMove& move, std::ostream* out) { *out << move.name; }

constexpr const char* kMultistatusError =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<d:multistatus xmlns:d=\"DAV:\"><d:response>"
    "<d:href>/dav/home/user/from/ev.ics</d:href><d:status>HTTP/1.1 500 Internal Server Error</d:status>"
    "</d:response></d:multistatus>";

class MoveWithAnUncertainAnswer : public FakeDavProgram, public ::testing::WithParamInterface<UncertainMove> {
 protected:
  void SetUp() override {
    FakeDavProgram::SetUp();
    if (IsSkipped()) return;
    sign_in();
    seed_move_calendars(kMovingEvent);
  }
  // "<calendar id> x<rows>" of the live rows of the event.
  std::string rows_of_event() const {
    return q("SELECT group_concat(calendar_id) || ' x' || COUNT(*) FROM events WHERE uid = 'ev-1' AND deleted = 0");
  }
  int moves_sent() const {
    int n = 0;
    for (const auto& r : fake.journal())
      if (r.method == "MOVE") ++n;
    return n;
  }
};

TEST_P(MoveWithAnUncertainAnswer, TheEventSettlesWhereTheServerHoldsIt) {
  FakeAnswer answer = GetParam().move;
  answer.times = 0;
  fake.script(FakeMatch{.method = "MOVE", .path = "/dav/home/user/from/ev.ics"}, {answer});
  const std::string id = q("SELECT id FROM events WHERE uid = 'ev-1'");
  fake.clear_journal();
  auto moved = call(*sandbox, "move_event", {{"request", {{"event_id", id}, {"target_calendar_id", target}}}});
  EXPECT_EQ(moves_sent(), 1);
  const auto state = server();
  const std::string where = GetParam().server_moved ? target : source;
  if (GetParam().server_moved) {
    ASSERT_EQ(moved.code, 0) << moved.value.dump();
    ASSERT_EQ(state["from"]["resources"].size(), 0u) << state.dump();
    ASSERT_EQ(state["to"]["resources"].size(), 1u) << state.dump();
  } else {
    EXPECT_NE(moved.code, 0) << moved.value.dump();
    EXPECT_EQ(moved.value.value("code", ""), "NETWORK") << moved.value.dump();
    ASSERT_EQ(state["from"]["resources"].size(), 1u) << state.dump();
    ASSERT_EQ(state["to"]["resources"].size(), 0u) << state.dump();
  }
  EXPECT_EQ(rows_of_event(), where + " x1");
  fake.clear_scripts();
  for (int pass = 0; pass < 3; ++pass) {
    auto synced = sync();
    ASSERT_EQ(synced.code, 0) << synced.value.dump();
    EXPECT_EQ(rows_of_event(), where + " x1") << "pass " << pass;
  }
  instance->stop();
  instance = start(*sandbox, "restarted");
  auto synced = sync();
  ASSERT_EQ(synced.code, 0) << synced.value.dump();
  EXPECT_EQ(rows_of_event(), where + " x1");
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE uid = 'ev-1' AND dirty = 1"), "0");
}

INSTANTIATE_TEST_SUITE_P(
    Answers, MoveWithAnUncertainAnswer,
    ::testing::Values(
        UncertainMove{"MultiStatusAfterMoving", {.status = 207, .body = kMultistatusError, .apply = true}, true},
        UncertainMove{"ServerErrorAfterMoving", {.status = 500, .body = "oops", .apply = true}, true},
        UncertainMove{"ServerErrorWithoutMoving", {.status = 500, .body = "oops"}, false}),
    [](const ::testing::TestParamInfo<UncertainMove>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brimlet::testing
