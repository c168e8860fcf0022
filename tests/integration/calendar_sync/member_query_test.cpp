// A changed calendar without a token is listed by a query for its members' ETags, and the Depth 1 PROPFIND stands
// in where that query cannot be used: the server refuses it, answers it unreadably, or answers that the calendar
// holds nothing while the store holds its events (a query answer never names the collection, so it cannot tell
// an empty calendar from a server that answers the query wrongly). The pull then reads what the PROPFIND lists,
// and no stored event is taken as gone on the query's word.
#include <string>
#include <vector>

#include "fake_dav_program.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kWork = "/dav/home/user/work/";
constexpr const char* kXml = "application/xml; charset=utf-8";

struct QueryAnswer {
  const char* name;
  FakeAnswer answer;
};

void PrintTo(const QueryAnswer& c, std::ostream* os) { *os << c.name; }

// What each member read of the calendar was, one word each: the version check, the members' PROPFIND, the members'
// query, a multiget and a whole read (a query of ETags for events alone, the default calendar's check, is none).
std::vector<std::string> calendar_requests(const std::vector<FakeRequest>& journal) {
  std::vector<std::string> out;
  for (const auto& r : journal) {
    if (r.path != kWork) continue;
    if (r.method == "PROPFIND") {
      out.push_back(r.header("Depth").value_or("") == "0" ? "version" : "propfind members");
    } else if (r.method == "REPORT") {
      if (r.body.find("calendar-multiget") != std::string::npos) out.push_back("multiget");
      else if (r.body.find("sync-collection") != std::string::npos) out.push_back("sync-collection");
      else if (r.body.find("comp-filter name=\"VCALENDAR\"/>") != std::string::npos) out.push_back("query members");
      else if (r.body.find("calendar-data") != std::string::npos) out.push_back("calendar-query");
    }
  }
  return out;
}

Json events_named(const std::vector<std::string>& uids) {
  Json resources = Json::array();
  for (const auto& uid : uids) resources.push_back({{"name", uid + ".ics"}, {"data", one_event(uid, uid)}});
  return resources;
}

class MemberQueryFallback : public FakeDavProgram, public ::testing::WithParamInterface<QueryAnswer> {};

TEST_P(MemberQueryFallback, ThePropfindListsTheMembersAndNoStoredEventIsLost) {
  sign_in();
  if (HasFatalFailure()) return;
  seed(events_named({"kept", "other", "third"}));
  const std::string calendar = switch_on();
  ASSERT_FALSE(calendar.empty());
  const std::string live = "SELECT COUNT(*) FROM events WHERE deleted = 0 AND calendar_id = '" + calendar + "'";
  ASSERT_TRUE(eventually([&] { return q(live) == "3"; }, 60s, 50ms));
  // The first token is asked for beside the pass; this server keeps none and refuses the sync report, after which
  // it is not asked again.
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : fake.journal_for(kWork))
      if (r.method == "REPORT" && r.body.find("sync-collection") != std::string::npos && r.status != 0) return true;
    return false;
  }, 60s, 50ms));

  // The server changes, so the version check lets the pull list the members, and answers the query as the case says.
  seed(events_named({"kept", "other", "third", "new"}));
  fake.script(FakeMatch{.method = "REPORT", .path = kWork}, {GetParam().answer});
  const auto before = fake.journal().empty() ? 0 : fake.journal().back().id;
  auto synced = sync();
  ASSERT_EQ(synced.code, 0) << synced.value.dump();

  const auto journal = fake.journal(before);
  std::string bodies;
  for (const auto& r : journal)
    if (r.path == kWork) bodies += r.method + " " + std::to_string(r.status) + " " + r.body.substr(0, 300) + "\n";
  EXPECT_EQ(calendar_requests(journal),
            (std::vector<std::string>{"version", "query members", "propfind members", "multiget"}))
      << bodies;
  EXPECT_EQ(q(live), "4");
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE deleted = 0 AND uid IN ('kept', 'other', 'third', 'new')"), "4");
}

INSTANTIATE_TEST_SUITE_P(
    FakeDav, MemberQueryFallback,
    ::testing::Values(
        QueryAnswer{"Forbidden", {.status = 403, .headers = {{"Content-Type", kXml}},
                                  .body = R"(<?xml version="1.0"?><d:error xmlns:d="DAV:"><d:supported-report/></d:error>)"}},
        QueryAnswer{"NotImplemented", {.status = 501, .body = "no such report"}},
        QueryAnswer{"Garbled", {.status = 207, .headers = {{"Content-Type", kXml}},
                                .body = R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:"><d:response><d:href>)"}},
        QueryAnswer{"EmptyWhileEventsAreStored",
                    {.status = 207, .headers = {{"Content-Type", kXml}},
                     .body = R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:"></d:multistatus>)"}}),
    [](const ::testing::TestParamInfo<QueryAnswer>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brimlet::testing
