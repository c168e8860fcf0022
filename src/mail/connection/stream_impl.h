#pragma once
// The inside of connection::Stream, shared by the connector (which builds it) and the stream's operations.
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "mail/connection/connect.h"

namespace brimlet::mail::connection {

struct Stream::Impl {
  explicit Impl(asio::ip::tcp::socket connected, asio::strand<asio::any_io_executor> on)
      : strand(std::move(on)),
        socket(std::move(connected)),
        open_fd(socket.is_open() ? socket.native_handle() : -1) {}
  asio::strand<asio::any_io_executor> strand;  // every operation on the socket runs here
  asio::ip::tcp::socket socket;
  std::unique_ptr<asio::ssl::context> tls_context;
  std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket&>> tls;
  // The socket's descriptor until the strand closes it (-1 after), for a hang-up from any thread: a number
  // already closed may belong to another socket by then.
  std::mutex fd_mutex;
  int open_fd;
  std::atomic<std::uint64_t> strand_hops{0};
};

SocketAddress to_socket_address(const asio::ip::tcp::endpoint& endpoint);

}  // namespace brimlet::mail::connection
