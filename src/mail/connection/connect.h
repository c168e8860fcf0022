#pragma once
// The transport shared by the IMAP and SMTP clients: a staged TCP connect under one deadline, and a stream that
// starts plain and can be upgraded to TLS (at once for implicit TLS, or after a STARTTLS exchange).
//
// Failures are keyed texts ("error.network.<label>_connect_failed: ...", "error.network.tls_failed: ..."), never
// exceptions. asio and OpenSSL stay behind the pimpl so that protocol code includes only this header.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "rt/clock.h"

namespace brimlet::mail::connection {

// The stage a connect call is in ("dns", "tcp", "tls", "greeting", "auth", ...). One cell per call, shared between
// the stages that advance it and the time-out path that reads it after the work was abandoned.
class StageCell {
 public:
  void set(std::string_view stage);
  std::string get() const;

 private:
  mutable std::mutex mutex_;
  std::string stage_;
};

struct SocketAddress {
  std::string ip;  // textual address, without brackets
  std::uint16_t port = 0;
  bool ipv6 = false;
  std::string to_string() const;  // "1.2.3.4:993" or "[::1]:993"
};

// A connected TCP stream, optionally wrapped in TLS. Move-only; closing (or dropping) it closes the socket.
// Every operation runs on the stream's own strand, so one read and one write may be in flight at the same time
// from different tasks (the IMAP reader and a command writer).
class Stream {
 public:
  struct Impl;
  explicit Stream(std::unique_ptr<Impl> impl);
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  // Reads at least one byte; 0 means the peer closed the stream. Errors are the platform's texts.
  asio::awaitable<std::expected<std::size_t, std::string>> read_some(std::span<char> buffer);
  // Reads until `at_least` bytes (at most the buffer) have come, or fewer when the peer closed the stream first;
  // 0 means it was closed before any. For bytes the peer has announced (an IMAP literal): one wake-up for the
  // whole of them instead of one for every TLS record.
  asio::awaitable<std::expected<std::size_t, std::string>> read_at_least(std::span<char> buffer, std::size_t at_least);
  asio::awaitable<std::expected<void, std::string>> write_all(std::string_view bytes);

  // TLS 1.2 or later, SNI with `host`, chain and host name verified against the system roots (OpenSSL's default
  // verify paths, which honour SSL_CERT_FILE / SSL_CERT_DIR). Error: "error.network.tls_failed: " + cause; a host
  // that fails host_is_usable() (host.h), or one OpenSSL will not take as the expected name, never gets a handshake.
  asio::awaitable<std::expected<void, std::string>> start_tls(std::string host);
  bool is_tls() const;

  // TCP keepalive on: idle 60 s, interval 15 s, 4 probes. Error: the OS text (callers log it and carry on).
  std::expected<void, std::string> enable_keepalive();

  std::optional<SocketAddress> peer_address() const;
  std::optional<SocketAddress> local_address() const;

  // Closes the socket; pending reads and writes complete with an error. Safe to call from any thread, repeatedly.
  void close();
  // A thread-safe callable that closes this stream (for deadlines armed before the stream may move).
  std::function<void()> closer() const;

  asio::any_io_executor executor() const;
  // Reads and writes that came from off the strand and had to hop onto it (and back): what work that talks
  // through the stream costs when it does not run on the stream's strand.
  std::uint64_t strand_hops() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// Resolution and TCP connection (stages "dns" then "tcp") against `deadline` on `clock`: addresses in resolver
// order, each attempt given an even share of the time left. Errors begin "error.network." + label +
// "_connect_failed: ". `label` is "imap" or "smtp" and tags the log lines ("[imap] ..."). A host that fails
// host_is_usable() (host.h) is refused before the lookup, as a stage=dns failure.
asio::awaitable<std::expected<Stream, std::string>> connect_tcp(std::string label, std::string host,
                                                                std::uint16_t port, rt::Clock::time_point deadline,
                                                                std::shared_ptr<StageCell> stage,
                                                                rt::Clock& clock = rt::system_clock());

// "error.network." + label + "_connect_failed: timeout " + host + ":" + port + " stage=" + stage + " elapsed_ms=" + ms
std::string timeout_error(std::string_view label, std::string_view host, std::uint16_t port, std::string_view stage,
                          std::chrono::nanoseconds elapsed);

// Runs `fn` once when `deadline` passes on `clock`, unless the returned guard was dropped first. Used to abandon
// a stage by closing its stream: every pending operation then fails and the caller reports the time-out.
class DeadlineGuard {
 public:
  DeadlineGuard() = default;
  DeadlineGuard(rt::Clock& clock, rt::Clock::time_point deadline, const asio::any_io_executor& executor,
                std::function<void()> fn);
  DeadlineGuard(DeadlineGuard&&) noexcept = default;
  DeadlineGuard& operator=(DeadlineGuard&&) noexcept;
  ~DeadlineGuard();
  bool fired() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::shared_ptr<rt::ClockTimer> timer_;
};

}  // namespace brimlet::mail::connection
