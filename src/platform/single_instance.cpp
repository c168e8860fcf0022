#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/ipc_client.h"
#include "platform/ipc_protocol.h"

namespace brimlet::platform {

std::expected<std::optional<InstanceLock>, std::string> InstanceLock::try_acquire(
    const std::filesystem::path& runtime) {
  const auto path = runtime / "instance.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(path.string() + ": " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return std::optional<InstanceLock>();
    return std::unexpected(path.string() + ": " + std::strerror(error));
  }
  return std::optional<InstanceLock>(InstanceLock(fd));
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<HandOver, std::string> hand_over_launch(const std::filesystem::path& socket_path,
                                                      const std::vector<std::string>& args, const std::string& cwd) {
  auto client = ipc::IpcClient::connect(socket_path);
  if (!client) {
    if (client.error().kind == ipc::ConnectFailure::no_instance) return HandOver::no_instance;
    return std::unexpected(client.error().message);
  }
  // A killed instance keeps its lock and its listening socket while the kernel tears the process down: the
  // connect is taken and then reset unanswered. Nobody is there to hand over to; the caller takes the place once
  // the lock is free.
  auto failed = [&](std::string why) -> std::expected<HandOver, std::string> {
    if (client->ended_by_peer()) return HandOver::no_instance;
    return std::unexpected(std::move(why));
  };
  if (auto sent = client->send(ipc::launch_frame(1, args, cwd)); !sent) return failed(sent.error());
  auto line = client->read_line();
  if (!line) return failed(line.error());
  auto answer = ipc::parse_answer(*line);
  if (!answer || !answer->ok) return std::unexpected("the running instance refused the hand-over: " + *line);
  return HandOver::handed_over;
}

}  // namespace brimlet::platform
