// The running program against a hundred clients of the same user that ask for answers of a megabyte and never read
// them: what the program holds for them is bounded together, the ones that read least are closed, and meanwhile a
// fresh caller's greeting stays quick and clients that read their answers get every one.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc_client.h"
#include "platform/ipc_protocol.h"
#include "support/app_sandbox.h"
#include "support/greeting_sampler.h"
#include "support/process_memory.h"

namespace brimlet {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::ipc::IpcClient;
using testing::Sandbox;

long ms_since(Clock::time_point began) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
}

// A greeting on a connection of its own, in milliseconds; -1 when it got no answer.
long greet_once(const Sandbox& sandbox) {
  const auto began = Clock::now();
  auto client = IpcClient::connect(sandbox.socket());
  if (!client) return -1;
  client->set_receive_limit(10s);
  if (!client->send(platform::ipc::call_frame(1, "greet", {{"name", "Ann"}}))) return -1;
  auto line = client->read_line();
  auto answer = line ? platform::ipc::parse_answer(*line) : std::nullopt;
  return answer && answer->ok ? ms_since(began) : -1;
}

int nonblocking_connection(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(UnreadAnswers, AHundredClientsThatNeverReadAreBoundedTogetherAndOthersAreServed) {
  Sandbox sandbox({.prefix = "brimlet-unread", .patience = 15s});
  auto instance = testing::start(sandbox, "instance");
  ASSERT_TRUE(testing::eventually([&] { return testing::call(sandbox, "get_settings", {{"scope", "general"}}).code == 0; },
                                  15s));
  // The same run's greetings before the flood, asked as during it: the slowest of them is what this machine's own
  // load makes a greeting wait.
  long baseline_ms = 0;
  {
    testing::GreetingSampler quiet(sandbox, 20ms);
    std::this_thread::sleep_for(2s);
    quiet.stop();
    ASSERT_EQ(quiet.unanswered(), 0);
    ASSERT_FALSE(quiet.samples().empty());
    baseline_ms = quiet.slowest_ms();
  }

  std::this_thread::sleep_for(1s);
  const auto before = testing::resident_bytes_of(instance->pid());
  testing::reset_peak_resident_of(instance->pid());

  // Each asks for 64 answers of a megabyte (a greeting of a megabyte's name) and never reads.
  std::string calls;
  const std::string name(1 << 20, 'n');
  for (int i = 0; i < 64; ++i) calls += platform::ipc::call_frame(i, "greet", {{"name", name}});
  struct Silent {
    int fd;
    std::size_t sent = 0;
  };
  std::vector<Silent> silent;
  for (int i = 0; i < 100; ++i) {
    const int fd = nonblocking_connection(sandbox.socket());
    ASSERT_GE(fd, 0) << i;
    silent.push_back({fd});
  }

  testing::GreetingSampler greetings(sandbox, 20ms);
  std::atomic<int> answered{0};
  std::atomic<int> unanswered{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 7; ++r) {
    readers.emplace_back([&] {
      auto client = IpcClient::connect(sandbox.socket());
      if (!client) {
        unanswered += 100;
        return;
      }
      client->set_receive_limit(10s);
      for (int i = 0; i < 100; ++i) {
        std::optional<platform::ipc::Answer> answer;
        if (client->send(platform::ipc::call_frame(i, "greet", {{"name", "Bo"}})))
          if (auto line = client->read_line()) answer = platform::ipc::parse_answer(*line);
        if (!answer || !answer->ok || answer->id != i) {
          ++unanswered;
          return;
        }
        ++answered;
      }
    });
  }

  // The silent clients write whatever the program takes, for six seconds.
  const auto flood_began = Clock::now();
  while (Clock::now() - flood_began < 6s) {
    bool wrote = false;
    for (auto& s : silent) {
      if (s.fd < 0 || s.sent == calls.size()) continue;
      const ssize_t n = ::send(s.fd, calls.data() + s.sent, calls.size() - s.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        s.sent += static_cast<std::size_t>(n);
        wrote = true;
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        ::close(s.fd);  // closed by the program
        s.fd = -1;
      }
    }
    if (!wrote) std::this_thread::sleep_for(20ms);
  }
  for (auto& t : readers) t.join();
  greetings.stop();
  const auto peak = testing::peak_resident_bytes_of(instance->pid());
  ::testing::Test::RecordProperty("peak_growth_mib", std::to_string((peak - before) >> 20));
  ::testing::Test::RecordProperty("baseline_greet_ms", std::to_string(baseline_ms));
  ::testing::Test::RecordProperty("slowest_greet_ms", std::to_string(greetings.slowest_ms()));
  std::size_t taken = 0;
  for (const auto& s : silent) taken += s.sent;
  std::printf("peak growth %llu MiB, slowest quiet greeting %ld ms, slowest under the flood %ld ms, %zu MiB taken from the "
              "silent clients\n",
              static_cast<unsigned long long>((peak - before) >> 20), baseline_ms, greetings.slowest_ms(), taken >> 20);

  // Without a bound in total the program took gigabytes; the bound is 256 MiB, and the frames being read and the
  // answers being made come on top of it.
  EXPECT_LT(peak, before + (768ull << 20)) << "peak " << (peak >> 20) << " MiB, before " << (before >> 20) << " MiB";
  EXPECT_EQ(unanswered.load(), 0);
  EXPECT_EQ(answered.load(), 700);
  EXPECT_FALSE(greetings.samples().empty());
  EXPECT_EQ(greetings.unanswered(), 0);
  // A fresh greeting never waits for the flood's megabytes to be read, run or written out (it waited seconds when
  // it did): it shares the processor with the flood's reading, nothing more. A quarter of a second, for a loaded
  // two-core machine running the sanitized program, or 25 of the slowest quiet greetings where that is more.
  EXPECT_LT(greetings.slowest_ms(), std::max(250L, 25 * baseline_ms)) << "baseline " << baseline_ms << " ms";
  // A client whose answers wait is read no further: the program took a few frames of each, never the 64.
  EXPECT_LT(taken, silent.size() * calls.size() / 4);

  for (auto& s : silent)
    if (s.fd >= 0) ::close(s.fd);
  EXPECT_GE(greet_once(sandbox), 0);
  EXPECT_FALSE(instance->wait(0ms).has_value()) << "the instance ended";
}

}  // namespace
}  // namespace brimlet
