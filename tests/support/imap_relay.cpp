/*
 * Ends the client's TLS on a loopback port and passes the bytes to a plain-text server and back,
 * reading the client's side as commands on the way. An acceptor thread starts one thread per
 * connection, which runs serve and then pump. The threads and the test's calls meet in one Shared
 * block, guarded by its mutex or made of atomics. Cuts and releases are counters that each
 * connection compares with its own earlier snapshot, so a single increment reaches all the
 * connections concerned. The destructor stops and joins the acceptor first, then the connections.
 */
#include "support/imap_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

namespace brimlet::testing {
namespace {

bool starts_with_folded(const std::string& text, const std::string& prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(text[i])) != std::toupper(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

// send may take only part of the data, so the loop goes on from where it stopped. False means an
// error or a timeout, possibly after some bytes have gone out.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A size of zero succeeds without calling SSL_write, which is the case when a hold is released
// before the server has said anything.
bool ssl_write_all(SSL* ssl, const char* data, std::size_t size) {
  while (size > 0) {
    const int n = SSL_write(ssl, data, static_cast<int>(size));
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A peer that stops reading or writing holds a blocking call for at most this long, so that no connection's thread
// outlives the relay by more than it (the destructor joins them).
constexpr int kBlockedCallSeconds = 60;

void bound_blocking_calls(int fd) {
  const timeval limit{kBlockedCallSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// Returns a connected socket that the caller must close, or -1 with nothing left open.
int connect_upstream(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  bound_blocking_calls(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The client's byte stream cut into commands: a line ending in {n} or {n+} carries n literal bytes that belong
// to the same command.
class CommandReader {
 public:
  // Feeds bytes; every command completed by them is passed to `done`.
  template <typename Done>
  void feed(const char* data, std::size_t size, Done&& done) {
    // The state lives across calls, so a command may arrive split at any byte. Literal bytes are
    // skipped unread; a newline among them does not end the command.
    for (std::size_t i = 0; i < size;) {
      if (literal_left_ > 0) {
        const std::size_t take = std::min(literal_left_, size - i);
        literal_left_ -= take;
        i += take;
        continue;
      }
      const char c = data[i++];
      if (c != '\n') {
        line_ += c;
        continue;
      }
      if (!line_.empty() && line_.back() == '\r') line_.pop_back();
      if (auto literal = literal_size(line_)) {
        // For "a1 APPEND box {5}" the command so far becomes "a1 APPEND box {…}" and five bytes
        // are skipped. The rest of the line after them is then added, and only a line without a
        // literal completes the command.
        command_ += line_.substr(0, line_.rfind('{')) + "{…}";
        literal_left_ = *literal;
      } else {
        command_ += line_;
        done(command_);
        command_.clear();
      }
      line_.clear();
    }
  }

 private:
  // "{12}" and "{12+}" give 12; "{}", "{+}" and "{x}" give nothing, so such a line counts as an
  // ordinary end of command.
  static std::optional<std::size_t> literal_size(const std::string& line) {
    if (line.empty() || line.back() != '}') return std::nullopt;
    const auto open = line.rfind('{');
    if (open == std::string::npos) return std::nullopt;
    std::string digits = line.substr(open + 1, line.size() - open - 2);
    if (!digits.empty() && digits.back() == '+') digits.pop_back();
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](unsigned char d) { return std::isdigit(d); }))
      return std::nullopt;
    return static_cast<std::size_t>(std::stoull(digits));
  }

  std::string line_;
  std::string command_;
  std::size_t literal_left_ = 0;
};

}  // namespace

struct ImapRelay::Shared {
  std::uint16_t upstream_port = 0;
  SSL_CTX* ctx = nullptr;
  std::atomic<bool> stop{false};
  std::atomic<bool> blackholed{false};
  // Raised by each blackhole(true); a pump ends once the value differs from the one its connection
  // started with.
  std::atomic<std::uint64_t> cuts{0};
  mutable std::mutex mutex;
  std::vector<RelayCommand> commands;
  std::optional<std::string> hold_prefix;
  bool hold_whole = false;  // the held command is exactly hold_prefix, not merely begins with it
  // Set after the command has been written to the server, not when it is matched, and cleared when
  // a new hold is armed.
  std::atomic<bool> held{false};
  std::atomic<std::uint64_t> releases{0};
  std::size_t next_connection = 0;
  std::vector<std::thread> threads;

  void serve(int client_fd, std::size_t id);
  void pump(SSL* ssl, int client_fd, int upstream_fd, std::size_t id, std::uint64_t cut_at_start);
  // Whether the command should have its answer held, recording it when the connection has logged in.
  bool note(std::size_t id, const std::string& command, bool& logged_in);
};

ImapRelay::ImapRelay(std::string tls_dir, std::uint16_t upstream_port) : shared_(std::make_shared<Shared>()) {
  shared_->upstream_port = upstream_port;
  // TLS writes to a client that has gone would otherwise end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  shared_->ctx = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_chain_file(shared_->ctx, (tls_dir + "/cert.pem").c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(shared_->ctx, (tls_dir + "/key.pem").c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("relay: cannot load the peers' certificate from " + tls_dir);
  // A record that carries no application data must not block the pump inside SSL_read.
  SSL_CTX_clear_mode(shared_->ctx, SSL_MODE_AUTO_RETRY);

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("relay: cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the thread uses the listening socket and the TLS context at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

ImapRelay::~ImapRelay() {
  shared_->stop = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Once the acceptor has ended, nobody adds to the thread list any more, so the swap below
  // catches all of them.
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(shared_->mutex);
    // Joining happens outside the lock: a connection that is still running may need the mutex in
    // note() before it can finish.
    threads.swap(shared_->threads);
  }
  for (auto& t : threads) t.join();
  // The context is freed after the joins because connection threads create their SSL objects from
  // it.
  SSL_CTX_free(shared_->ctx);
}

void ImapRelay::accept_loop() {
  while (!shared_->stop) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 100 ms limit lets the loop see `stop` even when no client connects.
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    std::lock_guard lock(shared_->mutex);
    const std::size_t id = ++shared_->next_connection;
    auto shared = shared_;
    // The thread owns a reference to Shared, and the id is fixed under the lock; the first
    // connection gets 1.
    shared_->threads.emplace_back([shared, fd, id] { shared->serve(fd, id); });
  }
}

void ImapRelay::Shared::serve(int client_fd, std::size_t id) {
  // Taken before the flag is tested. If blackhole(true) falls between the two, the flag is seen;
  // if it comes later, the counter differs and pump ends. In the reverse order a connection could
  // slip past both.
  const std::uint64_t cut_at_start = cuts;
  if (blackholed) {
    // Accepted, never answered: the client waits until it gives up.
    char sink[4096];
    // The flag is not looked at again, so a connection accepted during a blackhole stays
    // unanswered even after blackhole(false).
    while (!stop) {
      pollfd p{client_fd, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0 && ::read(client_fd, sink, sizeof sink) <= 0) break;
    }
    ::close(client_fd);
    return;
  }
  bound_blocking_calls(client_fd);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, client_fd);
  // The server is contacted only after a successful handshake; a failure of either step ends the
  // connection.
  const int upstream_fd = SSL_accept(ssl) == 1 ? connect_upstream(upstream_port) : -1;
  if (upstream_fd >= 0) {
    pump(ssl, client_fd, upstream_fd, id, cut_at_start);
    ::close(upstream_fd);
  }
  SSL_free(ssl);
  ::close(client_fd);
}

// Works on the text after the tag: "a3 NOOP" is recorded as "NOOP". The LOGIN or AUTHENTICATE
// command and whatever precedes it are not recorded and cannot be held.
bool ImapRelay::Shared::note(std::size_t id, const std::string& command, bool& logged_in) {
  const auto space = command.find(' ');
  if (space == std::string::npos) return false;  // DONE, a continuation answer
  const std::string text = command.substr(space + 1);
  std::lock_guard lock(mutex);
  if (!logged_in) {
    logged_in = starts_with_folded(text, "LOGIN") || starts_with_folded(text, "AUTHENTICATE");
    return false;
  }
  commands.push_back({id, text});
  // With equal sizes the prefix test becomes a case-insensitive comparison of the whole: "SELECT
  // a" then no longer matches "SELECT ab".
  if (hold_prefix && starts_with_folded(text, *hold_prefix) && (!hold_whole || text.size() == hold_prefix->size())) {
    // A hold is used up by the first match, on whichever connection it comes.
    hold_prefix.reset();
    return true;
  }
  return false;
}

// One thread serves both directions, so the order of bytes within each is kept. Returning for any
// reason lets serve close both sockets, and an answer still held is dropped.
void ImapRelay::Shared::pump(SSL* ssl, int client_fd, int upstream_fd, std::size_t id, std::uint64_t cut_at_start) {
  CommandReader reader;
  bool logged_in = false;
  bool holding = false;
  std::uint64_t releases_at_hold = 0;
  std::string held_answer;
  char buffer[16384];
  while (!stop && cuts == cut_at_start) {
    if (holding && releases != releases_at_hold) {
      holding = false;
      if (!ssl_write_all(ssl, held_answer.data(), held_answer.size())) return;
      held_answer.clear();
    }
    pollfd fds[2] = {{client_fd, POLLIN, 0}, {upstream_fd, POLLIN, 0}};
    // Bytes already decrypted inside OpenSSL are invisible to poll, so they are checked first;
    // otherwise they would wait for new socket traffic. When poll is skipped, the server's side
    // gets its turn in a later round.
    const bool buffered = SSL_pending(ssl) > 0;
    if (!buffered && ::poll(fds, 2, 100) <= 0) continue;
    if (buffered || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) {
        const int err = SSL_get_error(ssl, n);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return;
      } else {
        bool hold_now = false;
        reader.feed(buffer, static_cast<std::size_t>(n),
                    [&](const std::string& command) { hold_now = note(id, command, logged_in) || hold_now; });
        // Armed before the command goes out, so that not a byte of its answer slips through.
        if (hold_now) {
          holding = true;
          // Only a release after this snapshot ends the hold; earlier ones are already counted in
          // it.
          releases_at_hold = releases;
        }
        if (!write_all(upstream_fd, buffer, static_cast<std::size_t>(n))) return;
        if (hold_now) held = true;
      }
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::read(upstream_fd, buffer, sizeof buffer);
      if (n <= 0) return;
      // All that the server sends is kept back, including late replies to commands before the held
      // one.
      if (holding) {
        held_answer.append(buffer, static_cast<std::size_t>(n));
      } else if (!ssl_write_all(ssl, buffer, static_cast<std::size_t>(n))) {
        return;
      }
    }
  }
}

std::vector<RelayCommand> ImapRelay::commands() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->commands;
}

std::size_t ImapRelay::count(const std::string& prefix) const {
  std::lock_guard lock(shared_->mutex);
  return static_cast<std::size_t>(std::count_if(shared_->commands.begin(), shared_->commands.end(),
                                                [&](const RelayCommand& c) { return starts_with_folded(c.text, prefix); }));
}

void ImapRelay::clear_commands() {
  std::lock_guard lock(shared_->mutex);
  shared_->commands.clear();
}

// Replaces a hold not yet taken. Clearing `held` makes holding() wait for this one instead of
// reporting an earlier one.
void ImapRelay::hold_answer_to(std::string prefix, bool whole_command) {
  std::lock_guard lock(shared_->mutex);
  shared_->hold_prefix = std::move(prefix);
  shared_->hold_whole = whole_command;
  shared_->held = false;
}

bool ImapRelay::holding(int wait_ms) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (!shared_->held && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return shared_->held;
}

void ImapRelay::release_held() { ++shared_->releases; }

void ImapRelay::blackhole(bool on) {
  // The flag goes up before the counter, so a connection that starts with the new count also finds
  // the flag set.
  shared_->blackholed = on;
  if (on) ++shared_->cuts;
}

}  // namespace brimlet::testing
