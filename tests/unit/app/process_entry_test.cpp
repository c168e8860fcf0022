/*
 * Checks small process-level helpers: filtering the argument list, counting and probing processes,
 * and stamping the start time. The process count takes its root folder as a parameter, so a
 * temporary tree replaces the real one. The cutoff is state shared by the whole process, which is
 * why its test compares later reads with the value the first call returned.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "app/environment_record.h"
#include "app/relaunch_diagnostics.h"
#include "app_exit/startup_cutoff.h"
#include "../platform/temp_dir.h"
#include "support/zone_for_scope.h"

namespace brimlet::app {
namespace {

TEST(EnvironmentRecord, DropsAutostartExceptTheProgramPath) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> kept;
  } cases[] = {
      {{"app", "--autostart", "--autostart", "-x"}, {"app", "-x"}},
      {{"--autostart", "--autostart"}, {"--autostart"}},
      {{"app", "--autostart=1", "--Autostart"}, {"app", "--autostart=1", "--Autostart"}},
      {{}, {}},
  };
  // The first argument is kept even when it equals the flag; after it, only exact, case-sensitive
  // matches go.
  for (const auto& c : cases) EXPECT_EQ(without_autostart(c.args), c.kept);
}

TEST(RelaunchDiagnostics, CountsOnlyThisUsersProcessesOfThatName) {
  testing::TempDir proc;
  auto add = [&](const std::string& pid, const std::string& comm) {
    std::filesystem::create_directories(proc.path() / pid);
    std::ofstream(proc.path() / pid / "comm") << comm << '\n';
  };
  add("100", "brimlet");
  add("200", "brimlet");
  add("300", "brimlet-helper");
  add("400", "bash");
  add("self", "brimlet");  // not a process folder
  EXPECT_EQ(count_processes_named(proc.path(), "brimlet", ::geteuid()), 2u);
  // The test's folders belong to the effective user, so the next user id must match none of them.
  EXPECT_EQ(count_processes_named(proc.path(), "brimlet", ::geteuid() + 1), 0u);
  EXPECT_EQ(count_processes_named(proc.path() / "missing", "brimlet", ::geteuid()), 0u);
  EXPECT_TRUE(process_alive(::getpid()));
  EXPECT_FALSE(process_alive(0));
}

TEST(StartupCutoff, IsRfc3339UtcAndSetOnce) {
  auto when = std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + std::chrono::hours(9) +
              std::chrono::minutes(5) + std::chrono::seconds(7) + std::chrono::milliseconds(12);
  // The same instant must print alike under every local zone, which catches a conversion through
  // local time.
  for (const char* zone : testing::kZonesAroundUtc) {
    testing::ZoneForScope in_zone(zone);
    EXPECT_EQ(app_exit::rfc3339_utc(when), "2025-03-01T09:05:07.012Z") << zone;
  }
  std::string first = app_exit::set_startup_cutoff(app_exit::rfc3339_utc(std::chrono::system_clock::now()));
  EXPECT_TRUE(std::regex_match(first, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  EXPECT_EQ(app_exit::set_startup_cutoff("2000-01-01T00:00:00.000Z"), first);
  EXPECT_EQ(app_exit::startup_cutoff(), first);
}

}  // namespace
}  // namespace brimlet::app
