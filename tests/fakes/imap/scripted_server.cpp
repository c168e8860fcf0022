#include "fakes/imap/scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace brimlet::testing {

ScriptedImapServer::ScriptedImapServer(std::vector<std::string> script) : script_(std::move(script)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 4);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { play(); });
}

ScriptedImapServer::~ScriptedImapServer() {
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (int fd = conn_fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  thread_.join();
  ::close(listen_fd_);
}

std::vector<std::string> ScriptedImapServer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::string ScriptedImapServer::mismatch() const {
  std::lock_guard lock(mutex_);
  return mismatch_;
}

bool ScriptedImapServer::finished(int wait_ms) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (!done_.load()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool ScriptedImapServer::received_at_least(std::size_t count, int wait_ms) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (received().size() < count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::vector<std::string> ScriptedImapServer::literals() const {
  std::lock_guard lock(mutex_);
  return literals_;
}

bool ScriptedImapServer::read_bytes(std::size_t count, std::string& out) {
  while (buffer_.size() < count) {
    char chunk[4096];
    const auto n = ::recv(conn_fd_.load(), chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  out = buffer_.substr(0, count);
  buffer_.erase(0, count);
  return true;
}

bool ScriptedImapServer::read_line(std::string& line) {
  for (;;) {
    if (auto crlf = buffer_.find("\r\n"); crlf != std::string::npos) {
      line = buffer_.substr(0, crlf);
      buffer_.erase(0, crlf + 2);
      std::lock_guard lock(mutex_);
      received_.push_back(line);
      return true;
    }
    char chunk[4096];
    const auto n = ::recv(conn_fd_.load(), chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

void ScriptedImapServer::play() {
  const int fd = ::accept(listen_fd_, nullptr, nullptr);
  if (fd < 0) {
    done_.store(true);
    return;
  }
  conn_fd_.store(fd);
  std::string tag = "*";
  auto fail = [&](std::string why) {
    std::lock_guard lock(mutex_);
    if (mismatch_.empty()) mismatch_ = std::move(why);
  };
  for (const auto& step : script_) {
    if (step.starts_with("S: ")) {
      std::string text = step.substr(3);
      if (text.starts_with("$")) text = tag + text.substr(1);
      text += "\r\n";
      if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) < 0) break;
    } else if (step.starts_with("C: ") || step.starts_with("R: ")) {
      std::string line;
      if (!read_line(line)) {
        fail("client closed before: " + step);
        break;
      }
      std::string got = line;
      if (step.starts_with("C: ")) {
        const auto space = line.find(' ');
        tag = line.substr(0, space);
        got = space == std::string::npos ? std::string() : line.substr(space + 1);
      }
      if (got != step.substr(3)) {
        fail("expected \"" + step + "\", got \"" + line + "\"");
        break;
      }
    } else if (step.starts_with("A: ")) {
      std::string line;
      if (!read_line(line)) {
        fail("client closed before: " + step);
        break;
      }
      const auto space = line.find(' ');
      tag = line.substr(0, space);
      const std::string got = space == std::string::npos ? std::string() : line.substr(space + 1);
      const auto open = got.rfind('{');
      if (!got.starts_with(step.substr(3)) || open == std::string::npos || got.back() != '}') {
        fail("expected \"" + step + "\", got \"" + line + "\"");
        break;
      }
      const bool sync = got[got.size() - 2] != '+';
      const auto count = std::stoul(got.substr(open + 1));
      if (sync && ::send(fd, "+ go\r\n", 6, MSG_NOSIGNAL) < 0) break;
      std::string literal, rest;
      if (!read_bytes(count, literal) || !read_line(rest)) {
        fail("client closed inside the literal of: " + step);
        break;
      }
      std::lock_guard lock(mutex_);
      literals_.push_back(std::move(literal));
    } else if (step.starts_with("L: ")) {
      const auto bar = step.find('|');
      std::string last;
      {
        std::lock_guard lock(mutex_);
        if (!literals_.empty()) last = literals_.back();
      }
      std::string text = step.substr(3, bar - 3) + "{" + std::to_string(last.size()) + "}\r\n" + last +
                         step.substr(bar + 1) + "\r\n";
      if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) < 0) break;
    } else if (step == "HANG") {
      std::string ignored;
      while (read_line(ignored)) {
      }
      break;
    } else if (step == "CLOSE") {
      break;
    }
  }
  // Let the client see everything sent, then close.
  ::shutdown(fd, SHUT_WR);
  std::string rest;
  while (read_line(rest)) {
  }
  conn_fd_.store(-1);
  ::close(fd);
  done_.store(true);
}

}  // namespace brimlet::testing
