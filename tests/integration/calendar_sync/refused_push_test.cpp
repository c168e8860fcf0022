// A server that refuses an event for good (400: it will refuse the same bytes again; 409: the collection is gone)
// sees its PUT once: the page is told with the status, the passes that follow leave the event alone, and the user's next edit is sent as a new
// version. The running program against the fake backend's DAV side, its PUTs scripted.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "integration/calendar_sync/fake_dav_program.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class RefusedPush : public FakeDavProgram {
 protected:
  int puts() const {
    int n = 0;
    for (const auto& r : fake.journal())
      if (r.method == "PUT" && r.path.starts_with("/dav/home/user/work/")) ++n;
    return n;
  }
  std::vector<Json> sync_failures() const {
    std::vector<Json> out;
    for (const auto& e : testing::event_lines(*events))
      if (e.value("event", "") == "db:calendar_sync_failed") out.push_back(e["payload"]);
    return out;
  }
  Called edit(const std::string& id, const std::string& summary) const {
    const Json request{{"event_id", id}, {"summary", summary}, {"dtstart", "2027-01-05T09:00:00Z"},
                       {"dtend", "2027-01-05T10:00:00Z"}, {"all_day", false}, {"alarms", Json::array()},
                       {"attendees", Json::array()}};
    return call(*sandbox, "update_event", {{"accountId", account_id}, {"request", request}});
  }
};

// 400 (bytes it cannot store) and 409 (the collection removed there) alike: any 4xx but 408, 425 and 429.
TEST_F(RefusedPush, AnEventTheServerRefusesForGoodIsSentOnceAndAgainOnlyAfterTheUserEditsIt) {
  sign_in();
  seed(Json::array());
  const std::string calendar = switch_on();
  ASSERT_FALSE(calendar.empty());
  for (const int status : {400, 409}) {
    SCOPED_TRACE(status);
    const int puts_before = puts();
    const std::size_t failures_before = sync_failures().size();
    fake.script(FakeMatch{.method = "PUT", .path = "/dav/home/user/work/*"},
                {{.status = status, .body = std::string("cannot store this"), .times = 0}});

    const std::string summary = "Planning " + std::to_string(status);
    const Json request{{"calendar_id", calendar}, {"summary", summary}, {"dtstart", "2027-01-05T09:00:00Z"},
                       {"dtend", "2027-01-05T10:00:00Z"}, {"all_day", false}, {"alarms", Json::array()},
                       {"attendees", Json::array()}};
    const auto created = call(*sandbox, "create_event", {{"accountId", account_id}, {"request", request}});
    ASSERT_EQ(created.code, 0) << created.value.dump();
    const std::string id = created.value;
    ASSERT_TRUE(eventually([&] { return sync_failures().size() > failures_before; }, 20s)) << event_lines();
    const auto failures = sync_failures();
    ASSERT_EQ(failures.size(), failures_before + 1);
    EXPECT_EQ(failures.back().value("resource_id", ""), id);
    EXPECT_EQ(failures.back().value("status", 0), status) << failures.back().dump();
    EXPECT_EQ(q("SELECT dirty || ' ' || push_status FROM events WHERE id = '" + id + "'"), "1 failed_refused");
    EXPECT_EQ(puts(), puts_before + 1);

    // The passes the user asks for, and those of the sync round, send nothing of it again.
    for (int pass = 0; pass < 2; ++pass) {
      const auto synced = sync();
      EXPECT_EQ(synced.code, 0) << synced.value.dump();
    }
    EXPECT_EQ(puts(), puts_before + 1);
    EXPECT_EQ(sync_failures().size(), failures_before + 1);

    // An edit is a new version: it goes out, and once the server takes it the event is stored there.
    fake.clear_scripts();
    const auto edited = edit(id, summary + ", room 2");
    ASSERT_EQ(edited.code, 0) << edited.value.dump();
    ASSERT_TRUE(eventually([&] { return q("SELECT push_status FROM events WHERE id = '" + id + "'") == "ok"; }, 20s))
        << q("SELECT push_status FROM events WHERE id = '" + id + "'");
    EXPECT_EQ(puts(), puts_before + 2);
    const Json held = server();
    bool stored = false;
    for (const auto& [name, resource] : held["work"]["resources"].items())
      stored = stored || resource.value("data", "").find("SUMMARY:" + summary + "\\, room 2") != std::string::npos;
    EXPECT_TRUE(stored) << held.dump();
  }
}

}  // namespace
}  // namespace brimlet::testing
