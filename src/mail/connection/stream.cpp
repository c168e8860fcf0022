#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "mail/connection/host.h"
#include "mail/connection/stream_impl.h"

namespace brimlet::mail::connection {

namespace {

using Impl = Stream::Impl;

// `at_least` above 1 reads on until that many bytes came: the record-by-record steps in between are continuations
// of one operation and resume no task. A close by the peer hands over what came before it: fewer bytes than asked.
asio::awaitable<std::expected<std::size_t, std::string>> read_on_strand(std::shared_ptr<Impl> impl,
                                                                        std::span<char> buffer,
                                                                        std::size_t at_least = 1) {
  asio::error_code ec;
  std::size_t n = 0;
  const auto into = asio::buffer(buffer.data(), buffer.size());
  if (at_least > 1) {
    const auto until = asio::transfer_at_least(std::min(at_least, buffer.size()));
    if (impl->tls) {
      n = co_await asio::async_read(*impl->tls, into, until, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      n = co_await asio::async_read(impl->socket, into, until, asio::redirect_error(asio::use_awaitable, ec));
    }
  } else if (impl->tls) {
    n = co_await impl->tls->async_read_some(into, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    n = co_await impl->socket.async_read_some(into, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return n;
  if (ec) co_return std::unexpected(ec.message());
  co_return n;
}

asio::awaitable<std::expected<void, std::string>> write_on_strand(std::shared_ptr<Impl> impl, std::string bytes) {
  asio::error_code ec;
  if (impl->tls) {
    co_await asio::async_write(*impl->tls, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
  } else {
    co_await asio::async_write(impl->socket, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) co_return std::unexpected(ec.message());
  co_return std::expected<void, std::string>{};
}

// Runs a read or write on the stream's strand. A caller already on it (the IMAP session's reader, an exchange run
// there) runs it in place: its completions come back through the strand anyway, and a large message is thousands
// of reads, each of which would otherwise start a task of its own and hop over to the strand and back.
template <typename T>
asio::awaitable<T> on_strand(const std::shared_ptr<Impl>& impl, asio::awaitable<T> work) {
  const auto own = co_await asio::this_coro::executor;
  if (own == asio::any_io_executor(impl->strand)) {
    T in_place = co_await std::move(work);
    co_return in_place;
  }
  impl->strand_hops.fetch_add(1, std::memory_order_relaxed);
  T spawned = co_await asio::co_spawn(impl->strand, std::move(work), asio::use_awaitable);
  co_return spawned;
}

std::string tls_error_text(const Impl& impl, const asio::error_code& ec) {
  std::string text = ec.message();
  if (impl.tls) {
    const long verify = SSL_get_verify_result(impl.tls->native_handle());
    if (verify != X509_V_OK) {
      text += ": certificate verify failed: ";
      text += X509_verify_cert_error_string(verify);
    }
  }
  return "error.network.tls_failed: " + text;
}

// SNI and the name (or address) the certificate must carry. False when OpenSSL refused either: the handshake must
// then not run, or it would accept any certificate the trusted roots vouch for.
bool expect_host(SSL* ssl, const std::string& host) {
  asio::error_code parse_ec;
  asio::ip::make_address(host, parse_ec);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (!parse_ec) {
    // An address literal: no SNI (names only), the certificate must carry the address.
    return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  }
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
         X509_VERIFY_PARAM_set1_host(param, host.data(), host.size()) == 1;
}

asio::awaitable<std::expected<void, std::string>> handshake_on_strand(std::shared_ptr<Impl> impl, std::string host) {
  if (impl->tls) co_return std::unexpected(std::string("error.network.tls_failed: TLS already started"));
  if (!host_is_usable(host)) co_return std::unexpected(std::string("error.network.tls_failed: invalid host name"));
  auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* ctx = context->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    co_return std::unexpected(std::string("error.network.tls_failed: no system trust store"));
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  auto tls = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket&>>(impl->socket, *context);
  if (!expect_host(tls->native_handle(), host)) {
    co_return std::unexpected(std::string("error.network.tls_failed: cannot set the expected host name"));
  }
  impl->tls_context = std::move(context);
  impl->tls = std::move(tls);
  asio::error_code ec;
  co_await impl->tls->async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(tls_error_text(*impl, ec));
  co_return std::expected<void, std::string>{};
}

// The peer hears the hang-up at once, whatever the strand is busy with: a caller that drops a session and then
// opens another must not have the server meet the new one first. The descriptor itself is closed on the strand,
// where the socket's operations run.
void close_on_strand(const std::shared_ptr<Impl>& impl) {
  {
    std::lock_guard lock(impl->fd_mutex);
    if (impl->open_fd >= 0) ::shutdown(impl->open_fd, SHUT_RDWR);
  }
  asio::post(impl->strand, [impl] {
    asio::error_code ignored;
    impl->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    std::lock_guard lock(impl->fd_mutex);
    impl->open_fd = -1;
    impl->socket.close(ignored);
  });
}

}  // namespace

SocketAddress to_socket_address(const asio::ip::tcp::endpoint& endpoint) {
  SocketAddress address;
  address.ip = endpoint.address().to_string();
  address.port = endpoint.port();
  address.ipv6 = endpoint.address().is_v6();
  return address;
}

Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    if (impl_) close_on_strand(impl_);
    impl_ = std::move(other.impl_);
  }
  return *this;
}
Stream::~Stream() {
  if (impl_) close_on_strand(impl_);
}

asio::awaitable<std::expected<std::size_t, std::string>> Stream::read_some(std::span<char> buffer) {
  if (!impl_) co_return std::unexpected(std::string("stream closed"));
  co_return co_await on_strand(impl_, read_on_strand(impl_, buffer));
}

asio::awaitable<std::expected<std::size_t, std::string>> Stream::read_at_least(std::span<char> buffer,
                                                                              std::size_t at_least) {
  if (!impl_) co_return std::unexpected(std::string("stream closed"));
  co_return co_await on_strand(impl_, read_on_strand(impl_, buffer, at_least));
}

asio::awaitable<std::expected<void, std::string>> Stream::write_all(std::string_view bytes) {
  if (!impl_) co_return std::unexpected(std::string("stream closed"));
  co_return co_await on_strand(impl_, write_on_strand(impl_, std::string(bytes)));
}

asio::awaitable<std::expected<void, std::string>> Stream::start_tls(std::string host) {
  if (!impl_) co_return std::unexpected(std::string("error.network.tls_failed: stream closed"));
  co_return co_await asio::co_spawn(impl_->strand, handshake_on_strand(impl_, std::move(host)), asio::use_awaitable);
}

bool Stream::is_tls() const { return impl_ && impl_->tls; }

std::expected<void, std::string> Stream::enable_keepalive() {
  if (!impl_) return std::unexpected(std::string("stream closed"));
  const int fd = impl_->socket.native_handle();
  const int on = 1, idle = 60, interval = 15, probes = 4;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  return {};
}

std::optional<SocketAddress> Stream::peer_address() const {
  if (!impl_) return std::nullopt;
  asio::error_code ec;
  auto endpoint = impl_->socket.remote_endpoint(ec);
  if (ec) return std::nullopt;
  return to_socket_address(endpoint);
}

std::optional<SocketAddress> Stream::local_address() const {
  if (!impl_) return std::nullopt;
  asio::error_code ec;
  auto endpoint = impl_->socket.local_endpoint(ec);
  if (ec) return std::nullopt;
  return to_socket_address(endpoint);
}

void Stream::close() {
  if (impl_) close_on_strand(impl_);
}

std::function<void()> Stream::closer() const {
  std::weak_ptr<Impl> weak = impl_;
  return [weak] {
    if (auto impl = weak.lock()) close_on_strand(impl);
  };
}

std::uint64_t Stream::strand_hops() const { return impl_ ? impl_->strand_hops.load(std::memory_order_relaxed) : 0; }

asio::any_io_executor Stream::executor() const { return impl_ ? asio::any_io_executor(impl_->strand) : asio::any_io_executor{}; }

}  // namespace brimlet::mail::connection
