// The running program against clients of the same user that hold what it took from them: a hundred that ask for
// answers of a megabyte and never read them, and clients that stop halfway through frames of tens of megabytes.
// What the program holds for them is bounded together, the ones holding most are closed, and meanwhile a fresh
// caller's greeting stays quick and clients that read their answers get every one.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc_arrival_rate.h"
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

// The sockets the program has open (the listener among them).
std::size_t open_sockets(pid_t pid) {
  std::size_t sockets = 0;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code gone;
    sockets += std::filesystem::read_symlink(fd.path(), gone).string().starts_with("socket:");
  }
  return sockets;
}

// Whether the program closed its end of the connection.
bool closed_by_program(int fd) {
  pollfd state{fd, POLLRDHUP, 0};
  return ::poll(&state, 1, 0) > 0 && (state.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
}

// Two calls on a connection of its own: whether both were answered, and whether the program refused the connection.
struct FreshCaller {
  bool answered = false;
  bool refused = false;
};
FreshCaller call_twice(const Sandbox& sandbox) {
  FreshCaller out;
  auto client = IpcClient::connect(sandbox.socket());
  if (!client) return out;
  client->set_receive_limit(10s);
  for (int id = 1; id <= 2; ++id) {
    std::optional<platform::ipc::Answer> answer;
    if (client->send(platform::ipc::call_frame(id, "greet", {{"name", "Cy"}})))
      if (auto line = client->read_line()) answer = platform::ipc::parse_answer(*line);
    if (!answer || !answer->ok || answer->id != id) {
      out.refused = answer && !answer->ok && answer->value == "too many connections";
      return out;
    }
  }
  out.answered = true;
  return out;
}

// The folders of an instance that is sent frames of megabytes.
testing::SandboxOptions large_frames_sandbox(const char* prefix) {
  testing::SandboxOptions options{.prefix = prefix, .patience = 15s};
#if defined(BRIMLET_SANITIZED_PROGRAM)
  // Freed blocks wait in the sanitizer's quarantine, resident: held to what the test script gives it, however the
  // test is run.
  const char* inherited = std::getenv("ASAN_OPTIONS");
  options.env["ASAN_OPTIONS"] =
      std::string(inherited != nullptr && *inherited != '\0' ? std::string(inherited) + ":" : "") +
      "quarantine_size_mb=16:detect_leaks=0";
#endif
  return options;
}

// Clients that send all but the end of a greeting tens of megabytes long and stop, holding the connection open (the
// program took hundreds of megabytes from them, then gigabytes, and while they held more than its bound no other
// connection's second call was answered). Frames still being read hold at most half the program's total of 256 MiB:
// past that the largest of them are closed. Meanwhile a client that calls again and again gets every answer, and so
// do 600 fresh connections one after another (more than the table of 512 holds, so a connection left open after
// its client went would be seen as a refusal), none of which is left open.
TEST(UnreadAnswers, ClientsThatStopHalfwayThroughLargeFramesHoldOnlyPartOfTheTotal) {
  constexpr std::uint64_t kUnfinishedPart = 128ull << 20;  // half the program's total
#if defined(BRIMLET_SANITIZED_PROGRAM)
  constexpr std::uint64_t kMargin = 192ull << 20;  // the sanitizer's own bookkeeping of what was read
#else
  constexpr std::uint64_t kMargin = 64ull << 20;
#endif
  struct Case {
    int writers;
    std::size_t frame_bytes;
  };
  for (const Case c : {Case{10, 30'000'000}, Case{40, 39ull << 20}}) {
    SCOPED_TRACE(std::to_string(c.writers) + " writers of " + std::to_string(c.frame_bytes) + " bytes");
    Sandbox sandbox(large_frames_sandbox("brimlet-unfinished"));
    auto instance = testing::start(sandbox, "instance");
    ASSERT_TRUE(testing::eventually(
        [&] { return testing::call(sandbox, "get_settings", {{"scope", "general"}}).code == 0; }, 15s));
    std::this_thread::sleep_for(1s);
    const auto before = testing::resident_bytes_of(instance->pid());
    testing::reset_peak_resident_of(instance->pid());
    const std::size_t sockets_before = open_sockets(instance->pid());

    std::string frame = R"({"id":1,"cmd":"greet","args":{"name":")";
    frame.resize(c.frame_bytes, 'n');  // never ended: no closing quote, no newline
    struct Writer {
      int fd;
      std::size_t sent = 0;
      bool closed = false;
    };
    std::vector<Writer> writers;
    for (int i = 0; i < c.writers; ++i) {
      const int fd = nonblocking_connection(sandbox.socket());
      ASSERT_GE(fd, 0) << i;
      writers.push_back({fd});
    }

    // A client that calls again and again on one connection while the writers write.
    std::atomic<bool> writing{true};
    std::atomic<int> answered{0};
    std::atomic<int> unanswered{0};
    std::thread caller([&] {
      auto client = IpcClient::connect(sandbox.socket());
      if (!client) {
        ++unanswered;
        return;
      }
      client->set_receive_limit(10s);
      for (int id = 1; writing || id <= 20; ++id) {
        std::optional<platform::ipc::Answer> answer;
        if (client->send(platform::ipc::call_frame(id, "greet", {{"name", "Bo"}})))
          if (auto line = client->read_line()) answer = platform::ipc::parse_answer(*line);
        if (!answer || !answer->ok || answer->id != id) {
          ++unanswered;
          return;
        }
        ++answered;
      }
    });

    // Each writer sends its frame as far as the program takes it, or until the program closes it.
    const auto began = Clock::now();
    for (bool pending = true; pending && Clock::now() - began < 60s;) {
      pending = false;
      bool wrote = false;
      for (auto& w : writers) {
        if (w.closed || w.sent == frame.size()) continue;
        pending = true;
        const ssize_t n = ::send(w.fd, frame.data() + w.sent, frame.size() - w.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
          w.sent += static_cast<std::size_t>(n);
          wrote = true;
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          w.closed = true;
        }
      }
      if (!wrote) std::this_thread::sleep_for(5ms);
    }
    writing = false;
    caller.join();
    const long wrote_ms = ms_since(began);

    std::size_t open_writers = 0;
    std::uint64_t held_by_open = 0;
    for (auto& w : writers) {
      w.closed = w.closed || closed_by_program(w.fd);
      EXPECT_TRUE(w.closed || w.sent == frame.size()) << "a writer was neither read to its end nor closed";
      if (w.closed) continue;
      ++open_writers;
      held_by_open += w.sent;
    }
    const auto peak = testing::peak_resident_bytes_of(instance->pid());
    std::printf("%d writers: %zu left open holding %llu MiB, %ld ms of writing, peak growth %llu MiB, %d answers\n",
                c.writers, open_writers, static_cast<unsigned long long>(held_by_open >> 20), wrote_ms,
                static_cast<unsigned long long>((peak - before) >> 20), answered.load());
    EXPECT_LT(peak, before + kUnfinishedPart + kMargin)
        << "peak " << (peak >> 20) << " MiB, before " << (before >> 20) << " MiB";
    // What the open writers sent is what the program holds, and what their sockets' buffers do.
    EXPECT_LE(held_by_open, kUnfinishedPart + open_writers * (2ull << 20));
    EXPECT_LT(open_writers, writers.size());
    EXPECT_EQ(unanswered.load(), 0);
    EXPECT_GE(answered.load(), 20);

    // Fresh connections one after another, from four callers at once, while the writers stay open.
    std::atomic<int> fresh_answered{0};
    std::atomic<int> fresh_refused{0};
    std::vector<std::thread> fresh;
    for (int t = 0; t < 4; ++t) {
      fresh.emplace_back([&] {
        for (int i = 0; i < 150; ++i) {
          const FreshCaller result = call_twice(sandbox);
          fresh_answered += result.answered;
          fresh_refused += result.refused;
          if (!result.answered) return;  // the rest would wait as long: the count says enough
        }
      });
    }
    for (auto& t : fresh) t.join();
    EXPECT_EQ(fresh_answered.load(), 600);
    EXPECT_EQ(fresh_refused.load(), 0);
    // Gone with their clients: the program holds the listener and the writers' connections, as before.
    std::size_t sockets_after = 0;
    EXPECT_TRUE(testing::eventually([&] {
      sockets_after = open_sockets(instance->pid());
      return sockets_after <= sockets_before + open_writers;
    }, 10s)) << sockets_after << " sockets open, " << sockets_before << " before the writers, " << open_writers
             << " writers open";

    for (auto& w : writers) ::close(w.fd);
    EXPECT_GE(greet_once(sandbox), 0);
    EXPECT_FALSE(instance->wait(0ms).has_value()) << "the instance ended";
  }
}


// The bytes a client wrote that the program has not read yet.
int unread_by_program(int fd) {
  int queued = 0;
  return ::ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

// A complete greeting of `bytes` on a connection of its own, sent at full speed: milliseconds until its answer, -1
// when it got none.
long large_greet(const Sandbox& sandbox, std::size_t bytes) {
  const auto began = Clock::now();
  auto client = IpcClient::connect(sandbox.socket());
  if (!client) return -1;
  client->set_receive_limit(10s);
  if (!client->send(platform::ipc::call_frame(1, "greet", {{"name", std::string(bytes, 'g')}}))) return -1;
  auto line = client->read_line();
  auto answer = line ? platform::ipc::parse_answer(*line) : std::nullopt;
  return answer && answer->ok ? ms_since(began) : -1;
}

// A hundred clients each hold 1.31 MB of a frame they never end, 125 MiB together, just under the share of 128 MiB
// that frames still being read may take, and one of them goes on with a byte every 10 ms. A client that then sends a
// complete greeting of 10 MB at full speed is answered: the holders that make no progress are closed for its room
// (the one that trickles among them), never the client whose frame arrives at speed, and no more of them than the
// room needs.
TEST(UnreadAnswers, AClientSendingALargeFrameAtSpeedIsServedWhileStalledHoldersGiveWay) {
  Sandbox sandbox(large_frames_sandbox("brimlet-steady"));
  auto instance = testing::start(sandbox, "instance");
  ASSERT_TRUE(testing::eventually(
      [&] { return testing::call(sandbox, "get_settings", {{"scope", "general"}}).code == 0; }, 15s));
  constexpr std::size_t kGreetBytes = 10'000'000;
  const long quiet_ms = large_greet(sandbox, kGreetBytes);
  ASSERT_GE(quiet_ms, 0) << "a large greeting with nobody holding anything";

  constexpr int kHolders = 100;
  constexpr std::size_t kHeldBytes = 1'310'000;
  std::string frame = R"({"id":1,"cmd":"greet","args":{"name":")";
  frame.resize(kHeldBytes, 'n');  // never ended
  std::vector<int> holders;
  std::vector<std::size_t> sent(kHolders, 0);
  for (int i = 0; i < kHolders; ++i) {
    const int fd = nonblocking_connection(sandbox.socket());
    ASSERT_GE(fd, 0) << i;
    holders.push_back(fd);
  }
  const auto began = Clock::now();
  for (bool pending = true; pending && Clock::now() - began < 60s;) {
    pending = false;
    for (int i = 0; i < kHolders; ++i) {
      if (sent[i] == frame.size()) continue;
      const ssize_t n = ::send(holders[i], frame.data() + sent[i], frame.size() - sent[i], MSG_DONTWAIT | MSG_NOSIGNAL);
      ASSERT_FALSE(n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) << "holder " << i << " was closed while under the share";
      if (n > 0) sent[i] += static_cast<std::size_t>(n);
      pending = pending || sent[i] < frame.size();
    }
    if (pending) std::this_thread::sleep_for(2ms);
  }
  // Every holder's bytes are in the program, none waits in a socket.
  ASSERT_TRUE(testing::eventually([&] {
    return std::all_of(holders.begin(), holders.end(), [](int fd) { return unread_by_program(fd) == 0; });
  }, 30s));

  std::atomic<bool> trickling{true};
  std::thread trickler([&] {
    while (trickling) {
      (void)::send(holders[0], "n", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
      std::this_thread::sleep_for(10ms);
    }
  });
  // The holders' own 1.31 MB came within the program's arrival window: until that window has passed them they are
  // frames arriving at speed, not holders that stopped. The window is two buckets, the later one begun by a
  // trickled byte, so their bytes count for up to three; a fourth leaves the trickler's few bytes alone in it.
  std::this_thread::sleep_for(4 * platform::ipc::ArrivalRate::kBucket);
  const long busy_ms = large_greet(sandbox, kGreetBytes);
  trickling = false;
  trickler.join();
  std::size_t closed = 0;
  for (int fd : holders) closed += closed_by_program(fd);
  std::printf("10 MB greeting: %ld ms alone, %ld ms beside %d holders; %zu holders closed\n", quiet_ms, busy_ms,
              kHolders, closed);
  EXPECT_GE(busy_ms, 0) << "the client sending at speed was not answered";
  EXPECT_TRUE(closed_by_program(holders[0])) << "the holder that trickles a byte every 10 ms counts as stalled";
  // 10 MB over the share of 128 MiB takes the room of a few holders of 1.31 MB, not that of the hundred.
  EXPECT_GE(closed, 2u);
  EXPECT_LE(closed, 20u);
  for (int fd : holders) ::close(fd);
  EXPECT_GE(greet_once(sandbox), 0);
  EXPECT_FALSE(instance->wait(0ms).has_value()) << "the instance ended";
}

}  // namespace
}  // namespace brimlet
