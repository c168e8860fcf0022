#pragma once
// Loopback network helpers for tests that need an address where nothing answers.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brimlet::testing {

// A loopback port that nothing listens on: bound, then released.
inline int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace brimlet::testing
