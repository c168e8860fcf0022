// The exit's bound, in a child process each: the deadline ends a process whose work never stops, with the code it
// was given, and no later step of the exit can push it back.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "app_exit/exit_deadline.h"

namespace brimlet::app_exit {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Arming {
  std::chrono::milliseconds from_now;
  int code;
};

struct Case {
  const char* name;
  std::vector<Arming> armings;  // in the order the exit's steps arm them
  int expected_code;
  std::chrono::milliseconds expected_end;  // after the first arming
};

// The child arms the deadlines and then blocks for good, as a worker that never returns would keep it.
std::optional<std::pair<int, Clock::duration>> run_child(const std::vector<Arming>& armings) {
  const auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& a : armings) end_process_by(Clock::now() + a.from_now, a.code);
    for (;;) std::this_thread::sleep_for(1h);
  }
  if (pid < 0) return std::nullopt;
  int status = 0;
  for (auto limit = start + 20s; Clock::now() < limit; std::this_thread::sleep_for(5ms)) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      if (!WIFEXITED(status)) return std::nullopt;
      return std::make_pair(WEXITSTATUS(status), Clock::now() - start);
    }
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return std::nullopt;
}

TEST(ExitDeadline, EndsStuckWorkAtTheEarliestDeadlineWithTheLatestCode) {
  const std::vector<Case> cases = {
      {"one deadline", {{300ms, 7}}, 7, 300ms},
      {"a later step moves it earlier", {{15000ms, 3}, {300ms, 4}}, 4, 300ms},
      {"a later step cannot extend it", {{300ms, 5}, {15000ms, 6}}, 6, 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ended = run_child(c.armings);
    ASSERT_TRUE(ended.has_value()) << "the child did not end by itself";
    EXPECT_EQ(ended->first, c.expected_code);
    EXPECT_GE(ended->second, c.expected_end);
    EXPECT_LT(ended->second, c.expected_end + 3s);
  }
}

}  // namespace
}  // namespace brimlet::app_exit
