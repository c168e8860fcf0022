/*
 * Opens a Unix stream socket to the instance, writes frames to it and cuts the replies into lines.
 * connect() hands back an object that owns the descriptor until it is moved from or destroyed.
 * send() and read_line() block up to the time-outs set on the socket, and bytes received past a
 * newline stay in the buffer for the next read_line().
 */
#include "platform/ipc_client.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/ipc_protocol.h"

namespace brimlet::platform::ipc {

namespace {
// Splits the limit into whole seconds and leftover microseconds: 1500 ms gives 1 and 500000. A
// limit of zero gives a zero timeval, which the socket options take as no time-out.
timeval as_timeval(std::chrono::milliseconds limit) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit);
  timeval value{};
  value.tv_sec = static_cast<time_t>(seconds.count());
  value.tv_usec = static_cast<suseconds_t>(std::chrono::duration_cast<std::chrono::microseconds>(limit - seconds).count());
  return value;
}
}  // namespace

std::expected<IpcClient, ConnectError> IpcClient::connect(const std::filesystem::path& socket_path,
                                                          std::optional<std::chrono::milliseconds> send_limit) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket_path.string();
  // A path of exactly the array's size is refused too, as the copy below needs room for the
  // terminating zero.
  if (path.size() >= sizeof address.sun_path)
    return std::unexpected(ConnectError{ConnectFailure::other, "socket path too long: " + path});
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(ConnectError{ConnectFailure::other, std::strerror(errno)});
  // Set before connecting, because on Linux the send time-out also bounds a connect() that waits
  // on a full queue; it then fails with EAGAIN.
  if (send_limit) {
    const timeval value = as_timeval(*send_limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Saved first, since close() may change errno.
    int error = errno;
    ::close(fd);
    if (error == EAGAIN)
      return std::unexpected(ConnectError{ConnectFailure::other, path + ": the instance took no new connection in time"});
    ConnectFailure kind =
        (error == ENOENT || error == ECONNREFUSED) ? ConnectFailure::no_instance : ConnectFailure::other;
    return std::unexpected(ConnectError{kind, path + ": " + std::strerror(error)});
  }
  return IpcClient(fd);
}

// The source is left with -1, so a descriptor is closed by one owner only.
IpcClient::IpcClient(IpcClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)), ended_by_peer_(other.ended_by_peer_) {}

IpcClient& IpcClient::operator=(IpcClient&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    ended_by_peer_ = other.ended_by_peer_;
  }
  return *this;
}

IpcClient::~IpcClient() {
  if (fd_ >= 0) ::close(fd_);
}

void IpcClient::set_receive_limit(std::chrono::milliseconds limit) {
  const timeval value = as_timeval(limit);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
}

std::expected<void, std::string> IpcClient::send(std::string_view frame) {
  while (!frame.empty()) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that would end the process.
    // The kernel may take only part of the frame; the loop sends the rest.
    ssize_t n = ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(std::string("the instance took no more of the call in time"));
      ended_by_peer_ = errno == EPIPE || errno == ECONNRESET;
      return std::unexpected(std::string("write failed: ") + std::strerror(errno));
    }
    frame.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::string, std::string> IpcClient::read_line() {
  for (;;) {
    if (auto newline = buffer_.find('\n'); newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return line;
    }
    if (buffer_.size() > kMaxFrameBytes) return std::unexpected(std::string("answer exceeds the frame limit"));
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::unexpected(std::string(kNoAnswerInTime));
    // Zero is an orderly end of stream, for which errno says nothing, so it is tested first.
    if (n <= 0) ended_by_peer_ = n == 0 || errno == ECONNRESET;
    if (n < 0) return std::unexpected(std::string("read failed: ") + std::strerror(errno));
    if (n == 0) return std::unexpected(std::string("the instance closed the connection"));
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace brimlet::platform::ipc
