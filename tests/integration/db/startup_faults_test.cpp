// Start-up under faults, with the real program: a first start killed at any moment leaves data the next start
// opens; a start stuck in the database recovery loop paces its attempts, ends on SIGTERM and keeps the log
// folder under its cap from its first line.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "support/app_sandbox.h"

namespace brimlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::call;
using testing::eventually;
using testing::Process;
using testing::read_file;
using testing::Sandbox;
using testing::SandboxOptions;

constexpr std::uint64_t kMiB = 1'048'576;
constexpr std::uint64_t kLogFolderCap = 50 * kMiB;

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Where a killed first start stopped, as its files show it.
std::string stage_of(const fs::path& data) {
  if (!fs::exists(data / "app_config.json")) return "before the configuration";
  if (!fs::exists(data / "brimlet.db")) return "configuration saved, database not in place";
  return "database in place";
}

// When, after launch, the first start's configuration and then its database were in place, on this machine and
// in this build.
struct Milestones {
  std::chrono::milliseconds config, database;
};
Milestones first_start_milestones(const SandboxOptions& options) {
  Sandbox sandbox(options);
  const auto launched = std::chrono::steady_clock::now();
  auto since = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - launched);
  };
  Process first(sandbox, {}, "calibration");
  Milestones m{};
  EXPECT_TRUE(eventually([&] { return fs::exists(sandbox.app_data() / "app_config.json"); }, 20s, 1ms));
  m.config = since();
  EXPECT_TRUE(eventually([&] { return fs::exists(sandbox.app_data() / "brimlet.db"); }, 20s, 1ms)) << first.err();
  m.database = since();
  return m;
}

// Kills one first start `delay` after launch, or after its configuration appeared when `after_config`.
void kill_first_start(const Sandbox& sandbox, std::chrono::milliseconds delay, bool after_config) {
  Process first(sandbox, {}, "first");
  if (after_config) eventually([&] { return fs::exists(sandbox.app_data() / "app_config.json"); }, 20s, 1ms);
  std::this_thread::sleep_for(delay);
  ::kill(first.pid(), SIGKILL);
  ASSERT_TRUE(first.wait(10s));
}

// The first start is killed at delays spread over its whole run up to the database (at least 2-100 ms after
// launch, further when this machine takes longer to get there), and then at steps of about a millisecond from the
// moment its configuration is saved, the creation of the database that follows included: launch times vary too
// much between runs to aim at that window from the launch. Every restart must open the database, bootstrap it
// and serve a command, without anyone deleting files by hand.
TEST(FirstStartKilled, EveryRestartOpensTheDatabase) {
  // No dialog policy: a start that cannot open its database answers Quit and fails, so a refusal cannot hide.
  const SandboxOptions options{.prefix = "brimlet-kill", .machine = "machine-one", .drop_env = {"BRIMLET_DIALOG_POLICY"}};
  const auto reached = first_start_milestones(options);
  const auto last = std::max<std::chrono::milliseconds>(100ms, reached.database * 3 / 2);
  const auto creation = std::max<std::chrono::milliseconds>(30ms, (reached.database - reached.config) * 3 / 2);
  struct Kill {
    std::chrono::milliseconds delay;
    bool after_config;
  };
  std::vector<Kill> kills;
  for (int i = 0; i < 20; ++i) kills.push_back({2ms + (last - 2ms) * i / 19, false});
  for (int i = 0; i < 30; ++i) kills.push_back({creation * i / 29, true});
  std::map<std::string, int> stages;
  for (const auto& kill : kills) {
    Sandbox sandbox(options);
    kill_first_start(sandbox, kill.delay, kill.after_config);
    const auto stage = stage_of(sandbox.app_data());
    ++stages[stage];
    const auto when = std::to_string(kill.delay.count()) + " ms after " +
                      (kill.after_config ? "the configuration" : "launch") + " (" + stage + ")";
    auto again = testing::start(sandbox, "restart");
    auto greeted = call(sandbox, "greet", {{"name", "after the kill"}});
    EXPECT_EQ(greeted.code, 0) << "killed " << when << ": " << greeted.value << "\n" << read_file(sandbox.log_file());
    again->stop();
    EXPECT_EQ(read_file(sandbox.log_file()).find("rollback journal present"), std::string::npos) << "killed " << when;
    EXPECT_FALSE(fs::exists(sandbox.app_data() / "brimlet.db-journal")) << "killed " << when;
  }
  for (const auto& [stage, n] : stages) std::printf("killed %d times: %s\n", n, stage.c_str());
  std::printf("configuration %lld ms and database %lld ms after launch; kills up to %lld ms after launch and up to "
              "%lld ms after the configuration\n",
              static_cast<long long>(reached.config.count()), static_cast<long long>(reached.database.count()),
              static_cast<long long>(last.count()), static_cast<long long>(creation.count()));
  // The kills bracket the creation: some came before the database was in place, some after.
  EXPECT_GT(static_cast<int>(kills.size()) - stages["database in place"], 0);
  EXPECT_GT(stages["database in place"], 0);
}

// A rollback journal the program did not make itself is still refused (the user may have copied files in); with a
// policy that answers Try Again at once, the loop must not storm, and SIGTERM must end it.
TEST(RecoveryLoop, ImmediateRetriesArePacedSigtermEndsThemAndTheLogFolderKeepsItsCap) {
  Sandbox sandbox({.prefix = "brimlet-retry",
                   .machine = "machine-one",
                   .env = {{"BRIMLET_DIALOG_POLICY", "Try Again"}, {"LANG", "en_US.UTF-8"}},
                   .drop_env = {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}});
  fs::create_directories(sandbox.app_data());
  std::ofstream(sandbox.app_data() / "brimlet.db") << "someone else's data";
  std::ofstream(sandbox.app_data() / "brimlet.db-journal") << "someone else's journal";
  // Sixty rotated files of 1 MiB from earlier runs: already over the cap before this start writes anything.
  const auto logs = sandbox.log_file().parent_path();
  fs::create_directories(logs);
  const auto old = fs::file_time_type::clock::now() - 24h;
  for (int i = 0; i < 60; ++i) {
    const auto path = logs / ("brimlet_2026-01-01_00-00-" + std::to_string(10 + i) + ".log");
    std::ofstream(path).close();
    fs::resize_file(path, kMiB);
    fs::last_write_time(path, old + std::chrono::minutes(i));
  }
  auto folder_size = [&] {
    std::uint64_t total = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(logs, ec)) total += entry.file_size(ec);
    return total;
  };

  Process program(sandbox, {}, "looping");
  // From the first line on, and for as long as the loop runs, the folder stays under its cap.
  ASSERT_TRUE(eventually([&] { return fs::exists(sandbox.log_file()) && fs::file_size(sandbox.log_file()) > 0; }));
  std::uint64_t largest = 0;
  const auto watch_until = std::chrono::steady_clock::now() + 3500ms;
  while (std::chrono::steady_clock::now() < watch_until) {
    largest = std::max(largest, folder_size());
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LE(largest, kLogFolderCap);
  EXPECT_FALSE(fs::exists(logs / "brimlet_2026-01-01_00-00-10.log"));  // the oldest went first
  EXPECT_TRUE(fs::exists(logs / "brimlet_2026-01-01_00-00-69.log"));

  // Spaced 1 s, then 2 s: attempts at about 0, 1 and 3 s in 3.5 s (an unpaced loop makes thousands).
  auto log = read_file(sandbox.log_file());
  const auto attempts = count(log, "[db-recovery] 판정 OpenFailed — rollback journal present");
  EXPECT_GE(attempts, 2u) << log;
  EXPECT_LE(attempts, 4u) << log;
  EXPECT_EQ(count(log, "[db-recovery] 사용자 선택 Retry (OpenFailed)"), attempts);

  const auto asked = std::chrono::steady_clock::now();
  ::kill(program.pid(), SIGTERM);
  auto code = program.wait(5s);
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(code) << "SIGTERM did not end the recovery loop";
  EXPECT_EQ(*code, 0);
  EXPECT_LT(took, 2s);
  log = read_file(sandbox.log_file());
  EXPECT_NE(log.find("[db-recovery] 종료 요청 수신 — 부팅 중단"), std::string::npos) << log;
  // The refused files are left exactly as they were.
  EXPECT_EQ(read_file(sandbox.app_data() / "brimlet.db-journal"), "someone else's journal");
  EXPECT_EQ(read_file(sandbox.app_data() / "brimlet.db"), "someone else's data");
}

}  // namespace
}  // namespace brimlet
