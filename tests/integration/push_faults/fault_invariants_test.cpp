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

struct Outcome {
  const char* name;
  Json resources;  // work's resources: name -> {etag, data}
  Json writes;
  std::vector<Row> rows;
  std::set<std::string> told;
  bool acked_last = true;
  const char* expected;  // a part of the one violation expected; "" for none
  std::vector<DavRequest> requests{};  // what the program sent
};

void PrintTo(const Outcome& o, std::ostream* os) { *os << o.name; }

class Invariants : public ::testing::TestWithParam<Outcome> {};

TEST_P(Invariants, TellTheFaultOrPass) {
  const Outcome& o = GetParam();
  Item item{.kind = ItemKind::event, .id = "e1", .uid = "u1"};
  item.edits = {{UserEdit::Op::create, "v0", "work", true}, {UserEdit::Op::update, "v1", "work", o.acked_last}};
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
        Outcome{"StillWaiting", {{"a.ics", {{"etag", "\"r3\""}, {"data", ev("v1")}}}},
                Json::array(),
                {Row{.kind = ItemKind::event, .id = "e1", .uid = "u1", .push_status = "failed_transient", .dirty = true}},
                {}, true, "still unsent"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Schedule, ASeedGivesOneScheduleAndSeedsDiffer) {
  EXPECT_EQ(describe(schedule_for(42, 30)), describe(schedule_for(42, 30)));
  EXPECT_NE(describe(schedule_for(42, 30)), describe(schedule_for(43, 30)));
}

}  // namespace
}  // namespace brimlet::testing::push_faults
