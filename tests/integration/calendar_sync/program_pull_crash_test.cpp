// The first pull of a 10,000-event calendar through the running program, killed with SIGKILL once a random share of
// its rows is written: every row there is whole and the calendar is not marked as read, and after a restart one
// sync completes it with each event once in the store and once on the server.
#include <random>

#include "program_fixture.h"

namespace brimlet {
namespace {

// 10,000 events, as many as a large calendar holds: the pull writes them a row at a time, so the kill lands with
// part of them written. Filling the server's folder directly keeps the fixture quick, but the server reads 10,000
// resources it has not seen yet on the first REPORT (about 40 s of its own here) and the pull runs twice, so the
// case takes about a minute: it carries the slow label.
constexpr int kProgramPulled = 10'000;

TEST_F(CaldavProgramCrash, AFirstPullOfTenThousandEventsKilledMidwayIsCompletedOnceAfterTheRestart) {
  ASSERT_NO_FATAL_FAILURE(start_program_against_own_server(BRIMLET_CALDAV_CRASH_DAV_PORT + 4, kProgramPulled, false));
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  const int cut = std::uniform_int_distribution<int>(1, kProgramPulled * 9 / 10)(random);
  SCOPED_TRACE("seed " + std::to_string(seed) + ", killed once " + std::to_string(cut) + " rows were written");
  // The start-up round may have begun the pull already; the manual sync then waits for it.
  std::thread manual([&] { (void)sync(); });
  auto conn = testing::open_app_db(*sandbox, 5000ms);
  const bool writing = testing::eventually(
      [&] { return std::stoi(testing::scalar(conn, "SELECT COUNT(*) FROM events")) >= cut; },
      std::chrono::duration_cast<std::chrono::milliseconds>(kPullLimit), 1ms);
  ASSERT_EQ(::kill(instance->pid(), SIGKILL), 0);
  ASSERT_TRUE(instance->wait(10s));
  manual.join();
  ASSERT_TRUE(writing) << "the rows were not written in time";
  const int written = std::stoi(testing::scalar(conn, "SELECT COUNT(*) FROM events"));
  EXPECT_LT(written, kProgramPulled) << "the pull ended before the kill";
  // Every row there is whole, and the collection is not marked as read.
  EXPECT_EQ(testing::scalar(conn, "SELECT COUNT(*) FROM events WHERE etag IS NULL OR ical_data NOT LIKE '%UID:' || uid "
                                  "|| '%' OR summary != 'Meeting ' || substr(uid, 8) OR dirty != 0"),
            "0");
  EXPECT_EQ(testing::scalar(conn, "SELECT COUNT(*) FROM calendars WHERE ctag IS NOT NULL"), "0");

  instance = testing::start(*sandbox, "restarted");
  auto synced = sync();
  ASSERT_EQ(synced.code, 0) << synced.value.dump();
  EXPECT_EQ(testing::scalar(conn, "SELECT COUNT(*) || ' ' || COUNT(DISTINCT uid) || ' ' || SUM(dirty) FROM events"),
            std::to_string(kProgramPulled) + " " + std::to_string(kProgramPulled) + " 0");
  EXPECT_EQ(testing::scalar(conn, "SELECT COUNT(*) FROM calendars WHERE ctag IS NOT NULL"), "1");
  // Nothing went back to the server: it still holds each event once.
  EXPECT_EQ(dav->resources_holding(kProgramUser, "Default", "BEGIN:VEVENT"), kProgramPulled);
  std::printf("killed with %d of %d events written\n", written, kProgramPulled);
}

}  // namespace
}  // namespace brimlet
