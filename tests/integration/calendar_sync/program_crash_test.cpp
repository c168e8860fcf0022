// CalDAV event pushes through the running program over its socket, against a Radicale of the test's own: an event
// made by `create_event` whose push a SIGKILL of the program cuts at a random moment is on the server exactly once,
// and stored once and clean, after a restart and a sync; with the server stopped, the command still answers at once,
// its push fails once, a sync round fails, the event stays dirty, and once the server is back it lands once.
#include <random>

#include "program_fixture.h"

namespace brimlet {
namespace {

TEST_F(CaldavProgramCrash, ACreateWhosePushAKillCutsLandsOnceAfterTheRestart) {
  ASSERT_NO_FATAL_FAILURE(start_program_against_own_server(BRIMLET_CALDAV_CRASH_DAV_PORT + 2));
  // A push left to finish gives its two marks after the answer: the server holding the event, and the row's push
  // settled (the row is clean once a pull has seen the server's copy).
  // Kills then fall at random moments before the first mark (before or during the PUT) and between the two (the
  // PUT done, the row not yet settled), each leaving the event to the sync after the restart.
  const std::string timed = create("Timed");
  const auto answered = std::chrono::steady_clock::now();
  ASSERT_TRUE(testing::eventually([&] { return on_server("Timed") == 1; }, 20s, 1ms));
  const auto put_done = std::chrono::steady_clock::now();
  ASSERT_TRUE(
      testing::eventually([&] { return q("SELECT push_status FROM events WHERE id = '" + timed + "'") == "ok"; }));
  const auto settled = std::chrono::steady_clock::now();
  EXPECT_EQ(on_server("Timed"), 1);
  const auto micros = [](auto d) { return std::chrono::duration_cast<std::chrono::microseconds>(d).count(); };
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<long> before_put(0, micros(put_done - answered));
  std::uniform_int_distribution<long> before_settled(micros(put_done - answered), micros(settled - answered));
  for (int round = 0; round < 6; ++round) {
    const std::string summary = "Cut off " + std::to_string(round);
    const auto after = std::chrono::microseconds(round % 2 == 0 ? before_put(random) : before_settled(random));
    SCOPED_TRACE("seed " + std::to_string(seed) + ", killed " + std::to_string(after.count()) + " us after the answer");
    const std::string id = create(summary);
    ASSERT_FALSE(id.empty());
    std::this_thread::sleep_for(after);
    ASSERT_EQ(::kill(instance->pid(), SIGKILL), 0);
    ASSERT_TRUE(instance->wait(10s));
    // Where the kill fell: before the PUT reached the server, after it but before the row was settled, or after.
    std::printf("round %d: killed %ld us after the answer, on the server %d time(s), stored (rows, dirty) %s\n", round,
                static_cast<long>(after.count()), on_server(summary), stored(summary).c_str());
    // A push the kill cut off counts as in flight for a minute; the test moves its mark back instead of waiting.
    {
      auto conn = testing::open_app_db(*sandbox, 5000ms);
      ASSERT_TRUE(conn.exec("UPDATE events SET last_push_at = '2020-01-01T00:00:00Z' WHERE id = '" + id + "'"));
    }
    instance = testing::start(*sandbox, "instance-" + std::to_string(round));
    auto synced = sync();
    ASSERT_EQ(synced.code, 0) << synced.value.dump();
    EXPECT_EQ(on_server(summary), 1);
    EXPECT_EQ(stored(summary), "1 0");
  }
  EXPECT_EQ(on_server("Timed"), 1);
}

TEST_F(CaldavProgramCrash, AStoppedServerKeepsTheCreateDirtyAndItLandsOnceTheServerIsBack) {
  ASSERT_NO_FATAL_FAILURE(start_program_against_own_server(BRIMLET_CALDAV_CRASH_DAV_PORT + 3));
  ASSERT_TRUE(dav->stop()) << "the server still takes connections";
  const auto asked = std::chrono::steady_clock::now();
  const std::string id = create("Made offline");
  ASSERT_FALSE(id.empty());
  // The answer does not wait for the server.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  ASSERT_TRUE(testing::eventually([&] { return failures_heard(id) == 1; })) << events->out();
  EXPECT_EQ(stored("Made offline"), "1 1");
  auto failed = sync();
  EXPECT_NE(failed.code, 0) << failed.value.dump();
  EXPECT_NE(failed.value.dump().find("error.network."), std::string::npos) << failed.value.dump();
  std::printf("the round with the server stopped: %s\n", failed.value.dump().c_str());
  EXPECT_EQ(stored("Made offline"), "1 1");

  ASSERT_TRUE(dav->start());
  auto back = sync();
  ASSERT_EQ(back.code, 0) << back.value.dump();
  EXPECT_EQ(on_server("Made offline"), 1);
  EXPECT_EQ(stored("Made offline"), "1 0");
  // Its push failed once, when the server was away; the round that failed never reached it.
  EXPECT_EQ(failures_heard(id), 1u);
}

}  // namespace
}  // namespace brimlet
