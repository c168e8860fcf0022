#pragma once
// The byte stream the SMTP client runs over: plain TCP that may be upgraded to TLS, or TLS from the first byte.
// The client only needs these few operations, so tests drive it over a scripted stream without sockets.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mail/smtp_client/protocol.h"

namespace brimlet::mail::connection {
class Stream;
}

namespace brimlet::mail::smtp_client {

class SmtpStream {
 public:
  virtual ~SmtpStream() = default;
  // At least one byte, or 0 when the server closed the stream; errors are the platform's texts.
  virtual asio::awaitable<std::expected<std::size_t, std::string>> read_some(std::span<char> buffer) = 0;
  virtual asio::awaitable<std::expected<void, std::string>> write_all(std::string_view bytes) = 0;
  // TLS handshake with SNI and host-name verification; the error is the handshake's cause.
  virtual asio::awaitable<std::expected<void, std::string>> start_tls(std::string host) = 0;
  // The remote address as "ip:port", read once right after the connect.
  virtual std::optional<std::string> peer() const = 0;
  virtual std::optional<LocalAddress> local() const = 0;
  // Thread-safe; pending reads and writes then fail.
  virtual void close() = 0;
};

// The SMTP stream over the shared mail connector's stream.
std::unique_ptr<SmtpStream> wrap_connection_stream(connection::Stream stream);

}  // namespace brimlet::mail::smtp_client
