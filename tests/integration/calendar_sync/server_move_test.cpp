// Moving an event to another calendar on the fake's DAV side, one MOVE sent whatever it is answered. On a server that
// refuses MOVE, the server's copy is put at the target and the source deleted under the version the copy was made from,
// so the event arrives as the server held it; a source whose delete is refused (another client changed it meanwhile)
// takes the target copy back: the move answers the failure and the event stays where it was, on the server and here.
#include <string>

#include "fake_dav_program.h"

namespace brimlet::testing {
namespace {

using Json = nlohmann::json;

const std::string kMovingEvent = one_event("ev-1", "Planning",
                                      "CATEGORIES:Work,Interop\r\nX-OTHER;X-KIND=\"a:b\":kept\r\n"
                                      "BEGIN:X-OTHER-NOTE\r\nX-TEXT:kept\r\nEND:X-OTHER-NOTE\r\n");

struct MoveRefusal {
  const char* name;
  std::vector<FakeAnswer> move;
  // A step of the copy the source refuses ("GET" or "DELETE"; none: the move goes through), and the words of the
  // failure the move then answers.
  const char* refused = "";
  std::vector<FakeAnswer> refusal{};
  const char* failure = "";
};

void PrintTo(const MoveRefusal& refusal, std::ostream* out) { *out << refusal.name; }

class MoveOnTheServer : public FakeDavProgram {
 protected:
  void SetUp() override {
    FakeDavProgram::SetUp();
    if (IsSkipped()) return;
    sign_in();
    seed_move_calendars(kMovingEvent);
  }
  std::string calendar_of(const std::string& uid) const {
    return q("SELECT group_concat(calendar_id) FROM events WHERE uid = '" + uid + "' AND deleted = 0");
  }
  int moves_sent() const {
    int n = 0;
    for (const auto& r : fake.journal()) n += r.method == "MOVE" ? 1 : 0;
    return n;
  }
};

class MoveWithoutMove : public MoveOnTheServer, public ::testing::WithParamInterface<MoveRefusal> {};

TEST_P(MoveWithoutMove, TheEventMovesByACopyAndAConditionalDelete) {
  fake.script(FakeMatch{.method = "MOVE", .path = "/dav/home/user/from/ev.ics"}, GetParam().move);
  const std::string refused = GetParam().refused;
  if (!refused.empty()) {
    // The read before the MOVE, which tells whether the source still holds the rows' version, is answered as usual:
    // the refusal meets the copy's own read.
    auto answers = GetParam().refusal;
    if (refused == "GET") answers.insert(answers.begin(), FakeAnswer{});
    fake.script(FakeMatch{.method = refused, .path = "/dav/home/user/from/ev.ics"}, answers);
  }
  const std::string id = q("SELECT id FROM events WHERE uid = 'ev-1'");
  fake.clear_journal();
  auto moved = call(*sandbox, "move_event", {{"request", {{"event_id", id}, {"target_calendar_id", target}}}});
  EXPECT_EQ(moves_sent(), 1);
  const auto state = server();
  if (refused.empty()) {
    ASSERT_EQ(moved.code, 0) << moved.value.dump();
    EXPECT_EQ(state["from"]["resources"].size(), 0u) << state.dump();
    ASSERT_EQ(state["to"]["resources"].size(), 1u) << state.dump();
    EXPECT_EQ(state["to"]["resources"].begin().value()["data"], kMovingEvent) << "the server's copy, byte for byte";
    EXPECT_EQ(calendar_of("ev-1"), target);
    return;
  }
  EXPECT_NE(moved.code, 0) << "a refused " << refused << " answered " << moved.value.dump();
  EXPECT_NE(moved.value.dump().find(GetParam().failure), std::string::npos) << moved.value.dump();
  ASSERT_EQ(state["from"]["resources"].size(), 1u) << state.dump();
  EXPECT_EQ(state["from"]["resources"]["ev.ics"]["data"], kMovingEvent);
  EXPECT_EQ(state["to"]["resources"].size(), 0u) << "the copy at the target stayed: " << state.dump();
  EXPECT_EQ(calendar_of("ev-1"), source);
  fake.clear_scripts();
  auto synced = sync();
  ASSERT_EQ(synced.code, 0) << synced.value.dump();
  EXPECT_EQ(calendar_of("ev-1"), source);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, MoveWithoutMove,
    ::testing::Values(
        MoveRefusal{"NotAllowed", {{.status = 405, .headers = {{"Allow", "GET, PUT, DELETE, PROPFIND"}}}}},
        // Not a passing server error: the copy follows the one MOVE at once.
        MoveRefusal{"NotImplemented", {{.status = 501, .times = 0}}},
        MoveRefusal{"ForbiddenAndNotListed", {{.status = 403, .headers = {{"Allow", "GET, PUT, DELETE"}}}}},
        MoveRefusal{"DeleteRefused", {{.status = 405}}, "DELETE", {{.status = 412, .body = "precondition failed"}},
                    "412"},
        MoveRefusal{"SourceUnreadable", {{.status = 405}}, "GET", {{.status = 404}}, "GET HTTP 404"},
        MoveRefusal{"SourceNotACalendar", {{.status = 405}}, "GET",
                    {{.status = 200, .headers = {{"ETag", "\"e9\""}}, .body = "<html>maintenance</html>"}},
                    "response_parse_failed"},
        // Without the version it copied, the delete could remove a change made since.
        MoveRefusal{"SourceWithoutVersion", {{.status = 405}}, "GET", {{.status = 200, .body = kMovingEvent}},
                    "move_source_version_unknown"}),
    [](const ::testing::TestParamInfo<MoveRefusal>& info) { return std::string(info.param.name); });

// A MOVE the server carried out but answered with an error (a 207 with an error inside, a 500): the program looks at
// the source and the target, finds the event at the target only, and settles there: one row, in the target, through
// passes and a restart, as the server holds one resource. A 500 the server did not act on leaves the event where it
// was, here and there. Each MOVE is sent once.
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

class MoveWithAnUncertainAnswer : public MoveOnTheServer, public ::testing::WithParamInterface<UncertainMove> {
 protected:
  // "<calendar id> x<rows>" of the live rows of the event.
  std::string rows_of_event() const {
    return q("SELECT group_concat(calendar_id) || ' x' || COUNT(*) FROM events WHERE uid = 'ev-1' AND deleted = 0");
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


// A server that answers a MOVE it carried out with 200 rather than 201 or 204: the move succeeds, the item is listed
// once, at its new place, and stays there through the next passes, as the server holds it.
struct MovedWithOk {
  const char* name;
  const char* component;  // what the two calendars hold
  std::string text;       // the item, ev.ics in "from"
  const char* table;
  const char* command;
  const char* id_key;
};

void PrintTo(const MovedWithOk& move, std::ostream* out) { *out << move.name; }

class MoveAnsweredOk : public FakeDavProgram, public ::testing::WithParamInterface<MovedWithOk> {};

TEST_P(MoveAnsweredOk, TheItemIsListedOnceAtItsNewPlace) {
  sign_in();
  if (HasFatalFailure()) return;
  const auto& p = GetParam();
  const Json components = Json::array({p.component});
  fake.control("POST", "/__fake/dav/seed",
               {{"calendars", {{{"name", "from"}, {"displayname", "From"}, {"components", components},
                                {"resources", Json::array({{{"name", "ev.ics"}, {"data", p.text}}})}},
                               {{"name", "to"}, {"displayname", "To"}, {"components", components},
                                {"resources", Json::array()}}}}});
  switch_on_source_and_target("from", "to");
  if (HasFatalFailure()) return;
  const std::string table = p.table;
  const std::string id = q("SELECT id FROM " + table + " WHERE uid = 'item-1'");
  ASSERT_FALSE(id.empty());
  fake.script(FakeMatch{.method = "MOVE", .path = "/dav/home/user/from/ev.ics"},
              {{.status = 200, .times = 0, .apply = true}});
  auto moved = call(*sandbox, p.command, {{"request", {{p.id_key, id}, {"target_calendar_id", target}}}});
  ASSERT_EQ(moved.code, 0) << moved.value.dump();
  const auto state = server();
  EXPECT_EQ(state["from"]["resources"].size(), 0u) << state.dump();
  EXPECT_EQ(state["to"]["resources"].size(), 1u) << state.dump();
  const auto rows = [&] {
    return q("SELECT group_concat(id) || ' ' || group_concat(calendar_id) || ' x' || COUNT(*) FROM " + table +
             " WHERE uid = 'item-1' AND deleted = 0");
  };
  EXPECT_EQ(rows(), id + " " + target + " x1");
  fake.clear_scripts();
  for (int pass = 0; pass < 2; ++pass) {
    auto synced = sync();
    ASSERT_EQ(synced.code, 0) << synced.value.dump();
    EXPECT_EQ(rows(), id + " " + target + " x1") << "pass " << pass;
  }
  EXPECT_EQ(q("SELECT COUNT(*) FROM " + table + " WHERE uid = 'item-1' AND dirty = 1"), "0");
}

INSTANTIATE_TEST_SUITE_P(
    Items, MoveAnsweredOk,
    ::testing::Values(MovedWithOk{"Event", "VEVENT", one_event("item-1", "Planning"), "events", "move_event", "event_id"},
                      MovedWithOk{"Todo", "VTODO",
                                  "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VTODO\r\nUID:item-1\r\n"
                                  "DTSTAMP:20270101T000000Z\r\nSUMMARY:Paint fence\r\nEND:VTODO\r\nEND:VCALENDAR\r\n",
                                  "todos", "move_todo", "todo_id"}),
    [](const ::testing::TestParamInfo<MovedWithOk>& info) { return std::string(info.param.name); });

// A MOVE refused because the target already holds a resource of the event's name (412, Overwrite: F). When that
// resource is the event's own text (another client moved a create of ours there whose answer was lost, and the
// create sent again put the event back at the source), the event is already where the user wants it: the source
// goes, deleted under the rows' version, and the rows take the target's copy; a pass that listed that copy as a row,
// clean at its version, listed the same item, and that row gives way. Another client's text there refuses the move
// and leaves both.
struct TakenTarget {
  const char* name;
  std::string text;     // what another client stores at the target under the event's name
  bool listed = false;  // a pass lists it before the move
  bool moved = false;
};

void PrintTo(const TakenTarget& taken, std::ostream* out) { *out << taken.name; }

class MoveOntoATakenTarget : public MoveOnTheServer, public ::testing::WithParamInterface<TakenTarget> {
 protected:
  std::string rows_of_event() const {
    return q("SELECT group_concat(calendar_id) || ' x' || COUNT(*) FROM events WHERE uid = 'ev-1' AND deleted = 0");
  }
};

TEST_P(MoveOntoATakenTarget, EndsOnlyOnTheEventsOwnText) {
  const auto& p = GetParam();
  auto made = fake.control("POST", "/__fake/dav/other",
                           {{"create", {{"collection", "to"}, {"resource", "ev-1.ics"}, {"text", p.text}}}});
  ASSERT_TRUE(made.value("found", false)) << made.dump();
  if (p.listed) {
    auto synced = sync();
    ASSERT_EQ(synced.code, 0) << synced.value.dump();
  }
  const std::string id = q("SELECT id FROM events WHERE uid = 'ev-1' AND calendar_id = '" + source + "'");
  auto moved = call(*sandbox, "move_event", {{"request", {{"event_id", id}, {"target_calendar_id", target}}}});
  EXPECT_EQ(moves_sent(), 1);
  const auto state = server();
  ASSERT_EQ(state["to"]["resources"].size(), 1u) << state.dump();
  EXPECT_EQ(state["to"]["resources"]["ev-1.ics"]["data"], p.text) << "the copy at the target is never written";
  if (p.moved) {
    ASSERT_EQ(moved.code, 0) << moved.value.dump();
    EXPECT_EQ(state["from"]["resources"].size(), 0u) << state.dump();
  } else {
    EXPECT_NE(moved.code, 0) << moved.value.dump();
    EXPECT_NE(moved.value.dump().find("412"), std::string::npos) << moved.value.dump();
    ASSERT_EQ(state["from"]["resources"].size(), 1u) << state.dump();
    EXPECT_EQ(state["from"]["resources"]["ev.ics"]["data"], kMovingEvent);
  }
  const std::string rows = p.moved ? target + " x1" : p.listed ? source + "," + target + " x2" : source + " x1";
  EXPECT_EQ(rows_of_event(), rows);
  for (int pass = 0; pass < 2; ++pass) {
    auto synced = sync();
    ASSERT_EQ(synced.code, 0) << synced.value.dump();
    EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE uid = 'ev-1' AND deleted = 0 AND calendar_id = '" + source + "'"),
              p.moved ? "0" : "1")
        << "pass " << pass;
  }
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE uid = 'ev-1' AND dirty = 1"), "0");
}

INSTANTIATE_TEST_SUITE_P(
    Copies, MoveOntoATakenTarget,
    ::testing::Values(TakenTarget{"TheEventsOwnText", kMovingEvent, false, true},
                      TakenTarget{"AnotherClientsText", one_event("ev-1", "Their planning"), false, false},
                      TakenTarget{"ListedAsARowOfItsOwn", kMovingEvent, true, true}),
    [](const ::testing::TestParamInfo<TakenTarget>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brimlet::testing
