// The user's own event with a guest, stored on the server without a SEQUENCE: before its delete the server's copy is
// given one (a PUT of ours), and the DELETE goes under the ETag of that rewrite. When the PUT is carried out but its
// answer never comes (the program killed while it waits), the delete after the restart meets a copy whose ETag it
// never heard: that copy is our own rewrite, so the event is deleted there, not brought back as another client's
// change. Against the fake backend's DAV side, whose scripts hold the PUT's answer.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "integration/calendar_sync/fake_dav_program.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

const FakeMatch kBackfillPuts{.method = "PUT", .path = "/dav/home/user/work/*"};

class BackfillKill : public FakeDavProgram {
 protected:
  std::string server_text() const {
    const Json held = server();
    std::string out;
    for (const auto& [name, resource] : held["work"]["resources"].items()) out += resource.value("data", "");
    return out;
  }
  void kill_and_restart() {
    ASSERT_EQ(::kill(instance->pid(), SIGKILL), 0);
    ASSERT_TRUE(instance->wait(10s));
    fake.clear_scripts();
    instance = testing::start(*sandbox, "instance-again");
    events = std::make_unique<Process>(*sandbox, std::vector<std::string>{"events"}, "events-again");
    ASSERT_TRUE(wait_for_subscription(*sandbox, *events)) << events->err();
  }
};

TEST_F(BackfillKill, ADeleteWhoseSequencePutWasNeverAnsweredDeletesTheRewriteAfterARestart) {
  sign_in();
  const std::string people = "ORGANIZER:mailto:" + email + "\r\nATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:guest@corp.test\r\n";
  fake.control("POST", "/__fake/dav/seed",
               {{"calendars",
                 {{{"name", "work"},
                   {"displayname", "work"},
                   {"resources", Json::array({{{"name", "meeting.ics"}, {"data", one_event("meeting", "Planning", people)}}})}}}}});
  ASSERT_FALSE(switch_on().empty());
  const std::string id = q("SELECT id FROM events WHERE uid = 'meeting'");
  ASSERT_FALSE(id.empty());

  fake.script(kBackfillPuts, {{.hang = true, .apply = true}});
  const auto deleted = call(*sandbox, "delete_event_cmd", {{"accountId", account_id}, {"eventId", id}});
  ASSERT_EQ(deleted.code, 0) << deleted.value.dump();
  ASSERT_TRUE(eventually([&] { return server_text().find("SEQUENCE:") != std::string::npos; }, 20s)) << server_text();
  ASSERT_NO_FATAL_FAILURE(kill_and_restart());

  for (int pass = 0; pass < 2; ++pass) {
    const auto synced = sync();
    ASSERT_EQ(synced.code, 0) << synced.value.dump();
  }
  EXPECT_EQ(server_text(), "");
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE uid = 'meeting'"), "0");
  for (const auto& e : testing::event_lines(*events))
    EXPECT_NE(e.value("event", ""), "db:calendar_sync_failed") << e.dump();
}

}  // namespace
}  // namespace brimlet::testing
