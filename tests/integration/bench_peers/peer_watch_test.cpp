// A benchmark's own Dovecot is gone after the benchmark is killed the way a time limit kills it (SIGKILL to its
// whole process group), its folder too, and the next run starts on the same ports; a run that cannot start its
// server says so on its last line.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/own_dovecot.h"

namespace brimlet::bench {
namespace {

using namespace std::chrono_literals;

constexpr int kPort = BRIMLET_BENCH_PEERS_TEST_PORT;

// Processes whose command line names `text` (Dovecot's master names its configuration file in the work folder).
int processes_naming(const std::string& text) {
  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline");
    std::stringstream cmdline;
    cmdline << in.rdbuf();
    if (cmdline.str().find(text) != std::string::npos) ++found;
  }
  return found;
}

bool port_free(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return free;
}

template <typename Condition>
bool within(std::chrono::seconds limit, Condition condition) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

TEST(BenchPeers, AKilledBenchmarkLeavesNoServerAndTheNextRunStarts) {
  ::setenv("BRIMLET_BENCH_PEERS_TEST_PORT", std::to_string(kPort).c_str(), 1);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t bench = ::fork();
  ASSERT_GE(bench, 0);
  if (bench == 0) {
    // The benchmark: a process group of its own, as under `timeout`, which kills the whole group.
    ::setpgid(0, 0);
    ::close(report[0]);
    OwnDovecot server("BRIMLET_BENCH_PEERS_TEST_PORT", 0);
    const std::string line = (server.started ? "up " : "down ") + server.work + "\n";
    (void)!::write(report[1], line.data(), line.size());
    for (;;) ::pause();
  }
  ::close(report[1]);
  std::string line;
  char c;
  while (::read(report[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(report[0]);
  ASSERT_TRUE(line.starts_with("up /")) << line;
  const std::string work = line.substr(3);
  EXPECT_EQ(processes_naming(work + "/imap/dovecot.conf"), 1);
  EXPECT_FALSE(port_free(kPort));

  ::kill(-bench, SIGKILL);
  ::waitpid(bench, nullptr, 0);
  EXPECT_TRUE(within(20s, [&] { return processes_naming(work) == 0; })) << "a server of " << work << " remains";
  EXPECT_TRUE(within(20s, [&] { return !std::filesystem::exists(work); })) << work;
  EXPECT_TRUE(within(10s, [&] { return port_free(kPort) && port_free(kPort + 1); }));

  // The next run, on the same ports.
  OwnDovecot next("BRIMLET_BENCH_PEERS_TEST_PORT", 0);
  EXPECT_TRUE(next.started);
}

TEST(BenchPeers, ARunThatCannotStartItsServerSaysSoLast) {
  // The TLS port is taken by someone else.
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(kPort + 1));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  ::setenv("BRIMLET_BENCH_PEERS_TEST_PORT", std::to_string(kPort).c_str(), 1);
  std::string work;
  ::testing::internal::CaptureStdout();
  {
    OwnDovecot server("BRIMLET_BENCH_PEERS_TEST_PORT", 0);
    EXPECT_FALSE(server.started);
    work = server.work;
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  ::close(taken);
  ASSERT_FALSE(out.empty());
  const auto last_start = out.find_last_of('\n', out.size() - 2);
  const std::string last = out.substr(last_start == std::string::npos ? 0 : last_start + 1);
  EXPECT_TRUE(last.starts_with("could not start Dovecot on ports " + std::to_string(kPort) + " to ")) << out;
  // Whatever of it did start is gone with it.
  EXPECT_EQ(processes_naming(work), 0);
  EXPECT_FALSE(std::filesystem::exists(work));
}

}  // namespace
}  // namespace brimlet::bench
