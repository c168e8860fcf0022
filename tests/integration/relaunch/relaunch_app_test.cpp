// The relaunch as a process meets it: the waiter started by `relaunch_app` waits for the old process, starts the
// new run once it is gone, and when it outlives the wait shows the alert in the user's language until the user
// closes it, a retry looking again first. The headless dialog policy plays the user; the alert reaches the log.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "unit/db/db_test_support.h"

extern char** environ;

namespace brimlet {
namespace {

using namespace std::chrono_literals;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class RelaunchApp : public ::testing::Test {
 protected:
  // The stand-in with the folder's state home, the dialog policy and info lines in the log.
  pid_t start(const std::string& locale, const std::string& mode, const std::string& dialog_policy) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (!entry.starts_with("XDG_STATE_HOME=") && !entry.starts_with("BRIMLET_DIALOG_POLICY=") &&
          !entry.starts_with("BRIMLET_LOG="))
        env.emplace_back(entry);
    }
    env.push_back("XDG_STATE_HOME=" + (dir.path() / "state").string());
    env.push_back("BRIMLET_DIALOG_POLICY=" + dialog_policy);
    env.push_back("BRIMLET_LOG=info");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{STAND_IN, report.string(), locale, mode};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, STAND_IN, nullptr, nullptr, argv.data(), envp.data()), 0);
    return pid;
  }

  // The headless alert's lines: "<title> — <message> → <answer>".
  std::vector<std::string> alerts() const {
    std::vector<std::string> out;
    std::istringstream log(read_text(dir.path() / "state" / "brimlet" / "logs" / "brimlet.log"));
    for (std::string line; std::getline(log, line);)
      if (auto at = line.find("[dialog] "); at != std::string::npos) out.push_back(line.substr(at + 9));
    return out;
  }

  test::TempDir dir;
  std::filesystem::path report = dir.path() / "report.txt";
};

TEST_F(RelaunchApp, AnOldProcessThatOutlivesTheWaitGetsTheAlertUntilTheUserClosesIt) {
  const pid_t old = start("ja-JP", "stay", "再起動|閉じる");
  ASSERT_GT(old, 0);
  int status = 0;
  // A hundred probes a tenth of a second apart, then the two answers.
  ASSERT_TRUE(testing_support::poll_until([&] { return ::waitpid(old, &status, WNOHANG) == old; }, 60s, 50ms))
      << read_text(report);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_text(report), "running\nwaiter exited 0\n") << "the new run must not start while the old one lives";
  const std::string alert =
      "アップデート後にアプリを再起動できませんでした — 以前の Brimlet がまだ終了していません。Dock で Brimlet を終了して"
      "から[再起動]を押してください。アップデートはすでにインストールされています。 → ";
  EXPECT_EQ(alerts(), (std::vector<std::string>{alert + "再起動", alert + "閉じる"}));
}

TEST_F(RelaunchApp, AnOldProcessThatEndsIsFollowedByTheNewRunWithoutAnAlert) {
  const pid_t old = start("en", "leave", "last");
  ASSERT_GT(old, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(old, &status, 0), old);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(testing_support::poll_until([&] { return read_text(report) == "running\nrunning again\n"; }, 30s))
      << read_text(report);
  EXPECT_TRUE(alerts().empty());
}

}  // namespace
}  // namespace brimlet
