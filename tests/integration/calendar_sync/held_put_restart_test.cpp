// An edit whose PUT the server holds, the program killed while it is on the wire and started again: the start-up
// pass sends the edit again, and the server holds that one too. At the default request limit one try of that write
// takes two minutes; it must not keep the account's calendar sync, so a user's sync right after the restart reads
// every other calendar within seconds (and finds what another client added there meanwhile).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "fake_dav_program.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class HeldPutRestart : public FakeDavProgram {
 protected:
  HeldPutRestart() {
    // The push the kill cut off is the start-up pass's to send again at once, as once its sender is gone.
    program_env["BRIMLET_PUSH_IN_FLIGHT_SECONDS"] = "0";
    program_env["BRIMLET_PUSH_RETRY_WAIT_SECONDS"] = "0";
  }

  // The three calendars, "family" and "team" with `extra` resources besides their own.
  void seed_three(const Json& extra_family, const Json& extra_team) {
    Json family = Json::array({{{"name", "f.ics"}, {"data", one_event("held-f", "Family")}}});
    Json team = Json::array({{{"name", "t.ics"}, {"data", one_event("held-t", "Team")}}});
    for (const auto& r : extra_family) family.push_back(r);
    for (const auto& r : extra_team) team.push_back(r);
    fake.control("POST", "/__fake/dav/seed",
                 {{"calendars",
                   {{{"name", "work"}, {"displayname", "work"},
                     {"resources", Json::array({{{"name", "a.ics"}, {"data", one_event("held-a", "A")}}})}},
                    {{"name", "family"}, {"displayname", "family"}, {"resources", family}},
                    {{"name", "team"}, {"displayname", "team"}, {"resources", team}}}}});
  }

  int puts_to_work() const {
    int n = 0;
    for (const auto& r : fake.journal()) n += r.method == "PUT" && r.path.rfind("/dav/home/user/work/", 0) == 0 ? 1 : 0;
    return n;
  }
};

TEST_F(HeldPutRestart, AUsersSyncAfterTheRestartReadsEveryOtherCalendarAtOnce) {
  sign_in();
  if (HasFatalFailure()) return;
  seed_three(Json::array(), Json::array());
  for (const char* name : {"work", "family", "team"}) ASSERT_FALSE(switch_on(name).empty()) << name;
  auto pulled = sync();
  ASSERT_EQ(pulled.code, 0) << pulled.value.dump();
  const std::string event = q("SELECT id FROM events WHERE uid = 'held-a'");
  ASSERT_FALSE(event.empty());

  fake.script(FakeMatch{.method = "PUT", .path = "/dav/home/user/work/*"}, {{.hang = true, .times = 0}});
  fake.clear_journal();
  ASSERT_EQ(retitle_event(event, "Held").code, 0);
  ASSERT_TRUE(eventually([&] { return puts_to_work() == 1; }, 30s, 50ms)) << "the edit's PUT never reached the server";
  ASSERT_EQ(::kill(instance->pid(), SIGKILL), 0);
  ASSERT_TRUE(instance->wait(10s));

  // Meanwhile another client adds an event to each of the other calendars.
  seed_three(Json::array({{{"name", "f2.ics"}, {"data", one_event("held-f2", "Family too")}}}),
             Json::array({{{"name", "t2.ics"}, {"data", one_event("held-t2", "Team too")}}}));
  fake.clear_journal();
  instance = testing::start(*sandbox, "instance-after-kill");
  // The start-up pass has sent the edit again, and the server holds it.
  ASSERT_TRUE(eventually([&] { return puts_to_work() == 1; }, 60s, 50ms)) << "the start-up pass sent no PUT";

  const auto from = std::chrono::steady_clock::now();
  auto synced = sync();
  const auto took = std::chrono::steady_clock::now() - from;
  ASSERT_EQ(synced.code, 0) << synced.value.dump();
  EXPECT_LE(took, 15s) << "the user's sync waited " << std::chrono::duration<double>(took).count()
                       << " s behind the held write: " << synced.value.dump();
  for (const auto& what : synced.value.value("unreached", Json::array())) {
    const std::string text = what.get<std::string>();
    EXPECT_EQ(text.find("calendar family"), std::string::npos) << synced.value.dump();
    EXPECT_EQ(text.find("calendar team"), std::string::npos) << synced.value.dump();
    EXPECT_EQ(text.find("already under way"), std::string::npos) << synced.value.dump();
  }
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE uid IN ('held-f2', 'held-t2') AND deleted = 0"), "2")
      << "another calendar was not read";
  EXPECT_EQ(q("SELECT dirty FROM events WHERE id = '" + event + "'"), "1") << "the held edit counted as sent";
  std::printf("the user's sync after the restart answered in %.1f s: %s\n",
              std::chrono::duration<double>(took).count(), synced.value.dump().c_str());
}

}  // namespace
}  // namespace brimlet::testing
