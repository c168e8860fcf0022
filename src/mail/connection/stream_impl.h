#pragma once
// The inside of connection::Stream, shared by the connector (which builds it) and the stream's operations.
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <asio/strand.hpp>

#include <memory>

#include "mail/connection/connect.h"

namespace brimlet::mail::connection {

struct Stream::Impl {
  explicit Impl(asio::ip::tcp::socket connected, asio::strand<asio::any_io_executor> on)
      : strand(std::move(on)), socket(std::move(connected)) {}
  asio::strand<asio::any_io_executor> strand;  // every operation on the socket runs here
  asio::ip::tcp::socket socket;
  std::unique_ptr<asio::ssl::context> tls_context;
  std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket&>> tls;
};

SocketAddress to_socket_address(const asio::ip::tcp::endpoint& endpoint);

}  // namespace brimlet::mail::connection
