#pragma once
// A loopback TCP relay in front of the DAV server that can be stopped like the server itself: bytes pass through
// untouched (TLS stays end to end), and `stop` closes the port and cuts every open connection, so a client sees
// what it sees when the server goes away mid-work. Each piece of the server's answer is held back a little (a slow
// link), so a test watching the results can stop the server between one request and the next; answers can also
// be held back altogether. A relay made again on a stopped one's port is the server coming back.
#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace brimlet::contacts::testing {

class DavCutRelay {
 public:
  DavCutRelay(std::uint16_t upstream_port, std::chrono::milliseconds answer_delay, std::uint16_t listen_port = 0)
      : upstream_port_(upstream_port), answer_delay_(answer_delay) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int reuse = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(listen_port);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~DavCutRelay() {
    stop();
    acceptor_.join();
    for (auto& t : pumps_) t.join();
    for (int fd : open_fds_) ::close(fd);
  }
  DavCutRelay(const DavCutRelay&) = delete;
  DavCutRelay& operator=(const DavCutRelay&) = delete;

  std::uint16_t port() const { return port_; }

  // While held, the server's answers wait in the relay: the server has done the work, the client has not heard.
  // TLS 1.3 only: the client sends its request right after its handshake's last flight.
  void hold_answers(bool held) { holding_ = held; }

  // While away, the server is gone: every connection is closed unanswered, the open ones too. The relay keeps its
  // port meanwhile, so that no other test's server takes it up and answers in the server's place.
  void set_away(bool away) {
    away_ = away;
    if (!away) return;
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }

  void stop() {
    if (stopped_.exchange(true)) return;
    ::shutdown(listen_fd_, SHUT_RDWR);
    std::lock_guard lock(mutex_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  void accept_loop() {
    while (!stopped_) {
      const int client = ::accept(listen_fd_, nullptr, nullptr);
      if (client < 0) break;
      if (away_) {
        ::close(client);
        continue;
      }
      const int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(upstream_port_);
      std::lock_guard lock(mutex_);
      if (stopped_ || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      open_fds_.push_back(client);
      open_fds_.push_back(server);
      pumps_.emplace_back([this, client, server] { pump(client, server); });
    }
    ::close(listen_fd_);
  }

  // Both directions on one thread until either side ends; the descriptors stay open (stop may still shut them
  // down) until the relay goes.
  void pump(int a, int b) const {
    char buffer[16384];
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    int client_writes = 0;
    ssize_t client_bytes_after_hello = 0;
    while (::poll(fds, 2, -1) > 0) {
      for (int i = 0; i < 2; ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0 && i == 0 && ++client_writes > 1) client_bytes_after_hello += n;
        if (n > 0 && i == 1) std::this_thread::sleep_for(answer_delay_);
        // A connection opened while answers are held still gets its whole handshake: the server's answer to the
        // client's first write and what follows the client's last handshake flight (under a hundred bytes), so
        // the request itself reaches the server.
        while (n > 0 && i == 1 && holding_ && client_bytes_after_hello > 200 && !stopped_) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (n <= 0 || ::send(fds[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
          ::shutdown(a, SHUT_RDWR);
          ::shutdown(b, SHUT_RDWR);
          return;
        }
      }
    }
  }

  std::uint16_t upstream_port_;
  std::chrono::milliseconds answer_delay_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> holding_{false};
  std::atomic<bool> away_{false};
  std::mutex mutex_;
  std::vector<int> open_fds_;
  std::vector<std::thread> pumps_;
  std::thread acceptor_;
};

}  // namespace brimlet::contacts::testing
