// The invariants' own rules on small hand-made outcomes: each fault the runs must catch is caught, and the outcomes
// the program may rightly reach (another client's copy won and the page was told) pass. And a seed gives one
// schedule, the same every time.
#include <gtest/gtest.h>

#include "integration/push_faults/fault_invariants.h"

namespace brimlet::testing::push_faults {
namespace {

using Json = nlohmann::json;

std::string ev(const std::string& title, const std::string& marker = "") {
  return "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u1\r\nSUMMARY:" + title + "\r\n" +
         (marker.empty() ? "" : "X-FAULT-OTHER:" + marker + "\r\n") + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

Json write(int seq, const char* who, const char* op, const std::string& etag, const std::string& data) {
  return {{"seq", seq}, {"who", who}, {"op", op}, {"collection", "work"}, {"resource", "a.ics"}, {"to", nullptr},
          {"etag", etag}, {"data", data}};
}

// The same write, carried out by the server after its sender's connection had ended, at `at` (the user's edits of
// the table are answered at 1 and 2).
Json late(Json w, double at = 3) {
  w["sender_gone"] = true;
  w["at"] = at;
  return w;
}

struct Outcome {
  const char* name;
  Json resources;  // work's resources: name -> {etag, data}
  Json writes;
  std::vector<Row> rows;
  std::set<std::string> told;
  bool acked_last = true;
  const char* expected;  // a part of the one violation expected; "" for none
  std::vector<DavRequest> requests{};  // what the program sent
  UserEdit::Op last = UserEdit::Op::update;  // the user's edit after the create
};

void PrintTo(const Outcome& o, std::ostream* os) { *os << o.name; }

class Invariants : public ::testing::TestWithParam<Outcome> {};

TEST_P(Invariants, TellTheFaultOrPass) {
  const Outcome& o = GetParam();
  Item item{.kind = ItemKind::event, .id = "e1", .uid = "u1"};
  item.edits = {{UserEdit::Op::create, "v0", "work", true, 1}, {o.last, "v1", "work", o.acked_last, 2}};
  Observed seen;
  seen.calendars = {{"work", {{"resources", o.resources}}}};
  seen.books = Json::object();
  seen.history = {{"writes", o.writes}, {"served", Json::array()}};
  seen.rows = o.rows;
  seen.conflict_named = o.told;
  seen.requests = o.requests;
  const auto found = check_invariants({item}, seen);
  if (std::string(o.expected).empty()) {
    EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
  } else {
    ASSERT_EQ(found.size(), 1u) << ::testing::PrintToString(found);
    EXPECT_NE(found[0].find(o.expected), std::string::npos) << found[0];
  }
}

const Row kClean{.kind = ItemKind::event, .id = "e1", .uid = "u1", .etag = "\"r3\"",
                 .url = "https://127.0.0.1:1/dav/home/user/work/a.ics"};
// The row a pull made of a copy that came back after the user's delete.
const Row kListedAgain{.kind = ItemKind::event, .id = "e2", .uid = "u1", .etag = "\"r2\"",
                       .url = "https://127.0.0.1:1/dav/home/user/work/a.ics"};
const Json kCreatedThenDeleted = Json::array({write(1, "client", "put", "\"r1\"", ev("v0")),
                                              write(2, "client", "delete", "\"r1\"", "")});
Json then(Json writes, Json w) {
  writes.push_back(std::move(w));
  return writes;
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, Invariants,
    ::testing::Values(
        Outcome{"Landed", {{"a.ics", {{"etag", "\"r3\""}, {"data", ev("v1")}}}},
                Json::array({write(1, "client", "put", "\"r1\"", ev("v0")), write(2, "client", "put", "\"r3\"", ev("v1"))}),
                {kClean}, {}, true, ""},
        Outcome{"OwnOlderTextLeft", {{"a.ics", {{"etag", "\"r1\""}, {"data", ev("v0")}}}},
                Json::array({write(1, "client", "put", "\"r1\"", ev("v0"))}),
                {}, {"e1"}, true, "a write of ours"},
        Outcome{"AnUnacknowledgedEditMayBeMissing", {{"a.ics", {{"etag", "\"r1\""}, {"data", ev("v0")}}}},
                Json::array({write(1, "client", "put", "\"r1\"", ev("v0"))}),
                {}, {}, false, ""},
        Outcome{"TheirsWonAndTheUserWasTold", {{"a.ics", {{"etag", "\"r2\""}, {"data", ev("v0", "o1")}}}},
                Json::array({write(1, "client", "put", "\"r1\"", ev("v0")), write(2, "other", "put", "\"r2\"", ev("v0", "o1"))}),
                {}, {"e1"}, true, ""},
        Outcome{"TheirsWonSilently", {{"a.ics", {{"etag", "\"r2\""}, {"data", ev("v0", "o1")}}}},
                Json::array({write(1, "client", "put", "\"r1\"", ev("v0")), write(2, "other", "put", "\"r2\"", ev("v0", "o1"))}),
                {}, {}, true, "no conflict told"},
        Outcome{"TheirsWrittenOverBlind", {{"a.ics", {{"etag", "\"r3\""}, {"data", ev("v1")}}}},
                Json::array({write(1, "client", "put", "\"r1\"", ev("v0")), write(2, "other", "put", "\"r2\"", ev("v0", "o1")),
                             write(3, "client", "put", "\"r3\"", ev("v1"))}),
                {}, {}, true, "written over by a text not made from it"},
        Outcome{"TheirsKeptUnderTheUsersEdit", {{"a.ics", {{"etag", "\"r3\""}, {"data", ev("v1", "o1")}}}},
                Json::array({write(1, "client", "put", "\"r1\"", ev("v0")), write(2, "other", "put", "\"r2\"", ev("v0", "o1")),
                             write(3, "client", "put", "\"r3\"", ev("v1", "o1"))}),
                {kClean}, {}, true, ""},
        Outcome{"TwiceOnTheServer", {{"a.ics", {{"etag", "\"r3\""}, {"data", ev("v1")}}}, {"b.ics", {{"etag", "\"r4\""}, {"data", ev("v1")}}}},
                Json::array(), {}, {}, true, "2 times"},
        Outcome{"CleanRowWithAnotherETag", {{"a.ics", {{"etag", "\"r5\""}, {"data", ev("v1")}}}},
                Json::array(), {kClean}, {}, true, "the server's is \"r5\""},
        Outcome{"ACreateOfAnItemSentUnderAnETag", {{"a.ics", {{"etag", "\"r3\""}, {"data", ev("v1")}}}},
                Json::array(), {kClean}, {}, true, "If-None-Match *",
                {{"PUT", "/dav/home/user/work/a.ics", "", "*"}, {"PUT", "/dav/home/user/work/a.ics", "\"r1\"", ""},
                 {"PUT", "/dav/home/user/work/a.ics", "", "*"}}},
        Outcome{"ACreateSentAgainBeforeAnyETagWasKnown", {{"a.ics", {{"etag", "\"r3\""}, {"data", ev("v1")}}}},
                Json::array(), {kClean}, {}, true, "",
                {{"PUT", "/dav/home/user/work/a.ics", "", "*"}, {"PUT", "/dav/home/user/work/a.ics", "", "*"}}},
        // A create the server carried out after its sender was gone and after the user's delete: the server's
        // doing, listed again; a copy written after the delete any other way is the delete lost.
        Outcome{"BroughtBackByTheServerAndListed", {{"a.ics", {{"etag", "\"r2\""}, {"data", ev("v0")}}}},
                then(kCreatedThenDeleted, late(write(3, "client", "put", "\"r2\"", ev("v0")))), {kListedAgain}, {},
                true, "", {}, UserEdit::Op::remove},
        Outcome{"BroughtBackByTheServerButNotListed", {{"a.ics", {{"etag", "\"r2\""}, {"data", ev("v0")}}}},
                then(kCreatedThenDeleted, late(write(3, "client", "put", "\"r2\"", ev("v0")))), {}, {}, true,
                "not listed clean", {}, UserEdit::Op::remove},
        Outcome{"WrittenAgainAfterTheDeleteByALiveSender", {{"a.ics", {{"etag", "\"r2\""}, {"data", ev("v0")}}}},
                then(kCreatedThenDeleted, write(3, "client", "put", "\"r2\"", ev("v0"))), {kListedAgain}, {}, true,
                "deleted (answered OK) but still on the server", {}, UserEdit::Op::remove},
        // Carried out after its sender was gone, but before the user's delete was answered.
        Outcome{"ALateCreateBeforeTheDeleteIsNoReason", {{"a.ics", {{"etag", "\"r2\""}, {"data", ev("v0")}}}},
                Json::array({late(write(1, "client", "put", "\"r2\"", ev("v0")), 1.5)}), {kListedAgain}, {}, true,
                "deleted (answered OK) but still on the server", {}, UserEdit::Op::remove},
        Outcome{"StillWaiting", {{"a.ics", {{"etag", "\"r3\""}, {"data", ev("v1")}}}},
                Json::array(),
                {Row{.kind = ItemKind::event, .id = "e1", .uid = "u1", .push_status = "failed_transient", .dirty = true}},
                {}, true, "still unsent"}),
    [](const auto& info) { return std::string(info.param.name); });

// The user moved the item to "home"; then the server carried out a create it held for the old place. Only on the
// server's record of that late request is the second copy the server's, not the program's.
TEST(Invariants, ACopyBroughtBackWhereTheUserMovedItFromIsTheServersOnItsRecordAlone) {
  Item item{.kind = ItemKind::event, .id = "e1", .uid = "u1"};
  item.edits = {{UserEdit::Op::create, "v0", "work", true, 1}, {UserEdit::Op::move, "v0", "home", true, 2}};
  Json move = write(2, "client", "move", "\"r1\"", ev("v0"));
  move["to"] = {"home", "a.ics"};
  const Row at_home{.kind = ItemKind::event, .id = "e1", .uid = "u1", .etag = "\"r1\"",
                    .url = "https://127.0.0.1:1/dav/home/user/home/a.ics"};
  for (const bool sender_gone : {true, false}) {
    SCOPED_TRACE(sender_gone ? "sender gone" : "sender there");
    const Json created = write(3, "client", "put", "\"r2\"", ev("v0"));
    Observed seen;
    seen.calendars = {{"work", {{"resources", {{"a.ics", {{"etag", "\"r2\""}, {"data", ev("v0")}}}}}}},
                      {"home", {{"resources", {{"a.ics", {{"etag", "\"r1\""}, {"data", ev("v0")}}}}}}}};
    seen.books = Json::object();
    seen.history = {{"writes", Json::array({write(1, "client", "put", "\"r1\"", ev("v0")), move,
                                            sender_gone ? late(created) : created})},
                    {"served", Json::array()}};
    seen.rows = {at_home, kListedAgain};
    const auto found = check_invariants({item}, seen);
    if (sender_gone) {
      EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
    } else {
      ASSERT_FALSE(found.empty());
      EXPECT_NE(found[0].find("on the server 2 times"), std::string::npos) << ::testing::PrintToString(found);
    }
  }
}

TEST(Schedule, ASeedGivesOneScheduleAndSeedsDiffer) {
  EXPECT_EQ(describe(schedule_for(42, 30)), describe(schedule_for(42, 30)));
  EXPECT_NE(describe(schedule_for(42, 30)), describe(schedule_for(43, 30)));
}

}  // namespace
}  // namespace brimlet::testing::push_faults
