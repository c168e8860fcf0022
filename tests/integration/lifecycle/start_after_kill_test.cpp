// A start right after the running instance was killed: the killed process holds its lock and its socket while the
// kernel tears it down (the longer the more memory its clients' frames take), and a connection to it meanwhile is
// taken and then reset. The start must take the place over and serve, never hand over to the dead instance and exit.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/ipc_protocol.h"
#include "support/app_sandbox.h"

namespace brimlet {
namespace {

using namespace std::chrono_literals;
using testing::Process;
using testing::Sandbox;

// A client connection to the instance; -1 when it refused.
int connect_to(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Bytes sent on `fd` that the program has not read yet.
int unread_by_program(int fd) {
  int queued = 0;
  return ::ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

bool serves(const Sandbox& sandbox) { return testing::call(sandbox, "get_settings", {{"scope", "general"}}).code == 0; }

// Clients of the killed instance: an events subscriber, idle connections, and holders of half-sent frames that the
// program has read into its memory.
struct OpenClients {
  explicit OpenClients(const Sandbox& sandbox) {
    const std::string subscribe = platform::ipc::subscribe_frame(1);
    std::string held = R"({"id":1,"cmd":"greet","args":{"name":")";
    held.resize(kHeldBytes, 'n');  // never ended
    for (int i = 0; i < kClients; ++i) {
      const int fd = connect_to(sandbox.socket());
      if (fd < 0) continue;
      fds.push_back(fd);
      if (i == 0) (void)::send(fd, subscribe.data(), subscribe.size(), MSG_NOSIGNAL);
      if (i % 2 == 1) (void)::send(fd, held.data(), held.size(), MSG_NOSIGNAL);
    }
  }
  ~OpenClients() {
    for (int fd : fds) ::close(fd);
  }
  bool all_read() const {
    for (int fd : fds)
      if (unread_by_program(fd) != 0) return false;
    return true;
  }

  static constexpr int kClients = 16;
  static constexpr std::size_t kHeldBytes = 8'000'000;
  std::vector<int> fds;
};

TEST(StartAfterKill, AStartRightAfterAKillWithOpenConnectionsTakesThePlaceOverAndServesEveryTime) {
  Sandbox sandbox({.prefix = "brimlet-kill-start", .patience = 15s});
  auto instance = testing::start(sandbox, "instance-0");
  ASSERT_TRUE(testing::eventually([&] { return serves(sandbox); }, 15s)) << instance->err();
  for (int round = 1; round <= 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    OpenClients clients(sandbox);
    ASSERT_EQ(clients.fds.size(), static_cast<std::size_t>(OpenClients::kClients));
    ASSERT_TRUE(testing::eventually([&] { return clients.all_read(); }, 15s));
    ASSERT_EQ(::kill(instance->pid(), SIGKILL), 0);
    // At once: the killed process may still hold its lock and its socket, whose file stays behind.
    auto next = std::make_unique<Process>(sandbox, std::vector<std::string>{}, "instance-" + std::to_string(round));
    EXPECT_EQ(instance->wait(10s), std::optional<int>(128 + SIGKILL));
    ASSERT_TRUE(testing::eventually([&] { return serves(sandbox) || next->wait(0ms).has_value(); }, 15s));
    ASSERT_FALSE(next->wait(0ms).has_value()) << "the start ended instead of serving: " << next->err();
    EXPECT_TRUE(serves(sandbox));
    instance = std::move(next);
  }
}

}  // namespace
}  // namespace brimlet
