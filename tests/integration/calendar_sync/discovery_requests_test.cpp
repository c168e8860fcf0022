// What discovery asks the server, counted in the fake's journal. The homes the first pass found are kept with the
// account: later passes, after a restart too, list them at once, asking neither the entry points nor the principal;
// a kept home that fails (gone, or moved) sends the pass through discovery again, which keeps what it finds then.
#include <string>

#include "fake_dav_program.h"

namespace brimlet::testing {
namespace {

class DiscoveryRequests : public FakeDavProgram {
 protected:
  int propfinds_of(const std::string& path) const {
    int n = 0;
    for (const auto& r : fake.journal())
      if (r.method == "PROPFIND" && r.path == path) ++n;
    return n;
  }
  // The entry points of the ladder and the principal: what a pass asks before it knows the homes.
  int discovery_requests() const {
    return propfinds_of("/dav/calendars") + propfinds_of("/.well-known/caldav") + propfinds_of("/") +
           propfinds_of("/dav/principals/user/");
  }
  void restart() {
    instance->stop();
    fake.clear_journal();
    instance = start(*sandbox, "restarted-" + std::to_string(++restarts));
  }
  int restarts = 0;
};

TEST_F(DiscoveryRequests, KeptHomesServeWithinARunAndAfterARestart) {
  sign_in();
  seed(Json::array({{{"name", "ev.ics"}, {"data", one_event("ev-1", "Planning")}}}));
  switch_on();
  fake.clear_journal();
  auto again = sync();
  ASSERT_EQ(again.code, 0) << again.value.dump();
  EXPECT_EQ(discovery_requests(), 0);
  EXPECT_GE(propfinds_of("/dav/home/user/"), 1);

  // Every pass after the restart counts, a scheduled one included: the passes of one account take turns.
  restart();
  auto after_restart = sync();
  ASSERT_EQ(after_restart.code, 0) << after_restart.value.dump();
  EXPECT_EQ(discovery_requests(), 0);
  EXPECT_GE(propfinds_of("/dav/home/user/"), 1);
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE uid = 'ev-1' AND deleted = 0"), "1");
}

TEST_F(DiscoveryRequests, AKeptHomeThatFailsSendsThePassThroughDiscoveryAgain) {
  sign_in();
  seed(Json::array({{{"name", "ev.ics"}, {"data", one_event("ev-1", "Planning")}}}));
  switch_on();
  ASSERT_EQ(q("SELECT COUNT(*) FROM dav_known_homes WHERE account_id = '" + account_id + "' AND kind = 'caldav'"), "1");
  struct Failure {
    const char* what;
    FakeAnswer answer;
  };
  const Failure failures[] = {
      {"gone", FakeAnswer{.status = 404, .body = "no such home"}},
      {"moved", FakeAnswer{.status = 301, .headers = {{"Location", "/dav/home/elsewhere/"}}}},
  };
  for (const auto& failure : failures) {
    restart();
    // The kept home answers this once as the failure, as it answers again afterwards.
    fake.script(FakeMatch{.method = "PROPFIND", .path = "/dav/home/user/"}, {failure.answer});
    auto synced = sync();
    ASSERT_EQ(synced.code, 0) << failure.what << ": " << synced.value.dump();
    EXPECT_GE(propfinds_of("/dav/principals/user/"), 1) << failure.what;
    EXPECT_GE(discovery_requests(), 2) << failure.what;
    EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE uid = 'ev-1' AND deleted = 0"), "1") << failure.what;
    // Found again, the homes are kept again: the next pass asks no discovery.
    fake.clear_journal();
    auto next = sync();
    ASSERT_EQ(next.code, 0) << failure.what << ": " << next.value.dump();
    EXPECT_EQ(discovery_requests(), 0) << failure.what;
  }
}


// A server whose home lists its scheduling inbox and outbox typed as calendars: neither is listed as a calendar, and
// the kept homes name them, so the passes after a restart leave them out as well without asking the principal.
TEST_F(DiscoveryRequests, SchedulingBoxesAreNotListedAsCalendarsAlsoAfterARestart) {
  sign_in();
  fake.control("POST", "/__fake/dav/seed",
               {{"calendars", {{{"name", "work"}, {"displayname", "Work"},
                                {"resources", Json::array({{{"name", "ev.ics"}, {"data", one_event("ev-1", "Planning")}}})}}}},
                {"boxes_in_home", true}});
  const auto listed_urls = [&] {
    std::string urls;
    auto calendars = call(*sandbox, "list_calendars", {{"accountId", account_id}});
    for (const auto& c : calendars.value)
      if (c.is_object()) urls += c.value("url", "") + " ";
    return urls;
  };
  auto first = sync();
  ASSERT_EQ(first.code, 0) << first.value.dump();
  auto urls = listed_urls();
  EXPECT_NE(urls.find("/dav/home/user/work/"), std::string::npos) << urls;
  EXPECT_EQ(urls.find("/inbox/"), std::string::npos) << urls;
  EXPECT_EQ(urls.find("/outbox/"), std::string::npos) << urls;

  restart();
  auto after_restart = sync();
  ASSERT_EQ(after_restart.code, 0) << after_restart.value.dump();
  EXPECT_EQ(discovery_requests(), 0);
  urls = listed_urls();
  EXPECT_NE(urls.find("/dav/home/user/work/"), std::string::npos) << urls;
  EXPECT_EQ(urls.find("/inbox/"), std::string::npos) << urls;
  EXPECT_EQ(urls.find("/outbox/"), std::string::npos) << urls;
}

}  // namespace
}  // namespace brimlet::testing
