// The SMTP stream over the shared connector's TCP/TLS stream.
#include "mail/connection/connect.h"
#include "mail/smtp_client/stream.h"

namespace brimlet::mail::smtp_client {
namespace {

// The text that start_tls cuts from the front of a handshake error; the match is exact, case
// included.
constexpr std::string_view kTlsFailed = "error.network.tls_failed: ";

// Owns the connector's stream for its whole life and forwards reads, writes and closing to it. The
// addresses are copied once at construction, so peer() and local() give the same answer after
// close().
class ConnectionSmtpStream final : public SmtpStream {
 public:
  // An address that cannot be read leaves its optional empty. SmtpSession then refuses a stream
  // without a peer, while a missing local address only makes choose_ehlo_name turn to the user's
  // domain.
  explicit ConnectionSmtpStream(connection::Stream stream) : stream_(std::move(stream)) {
    if (auto peer = stream_.peer_address()) peer_ = peer->to_string();
    if (auto local = stream_.local_address()) local_ = LocalAddress{local->ip, local->ipv6};
  }

  asio::awaitable<std::expected<std::size_t, std::string>> read_some(std::span<char> buffer) override {
    co_return co_await stream_.read_some(buffer);
  }
  asio::awaitable<std::expected<void, std::string>> write_all(std::string_view bytes) override {
    co_return co_await stream_.write_all(bytes);
  }
  asio::awaitable<std::expected<void, std::string>> start_tls(std::string host) override {
    auto done = co_await stream_.start_tls(std::move(host));
    if (done) co_return done;
    // The SMTP client words its own failure ("Connection error: <cause>"): keep only the cause.
    std::string cause = done.error();
    // "error.network.tls_failed: bad certificate" becomes "bad certificate"; a text without the
    // prefix passes unchanged.
    if (cause.starts_with(kTlsFailed)) cause.erase(0, kTlsFailed.size());
    co_return std::unexpected(std::move(cause));
  }
  std::optional<std::string> peer() const override { return peer_; }
  std::optional<LocalAddress> local() const override { return local_; }
  void close() override { stream_.close(); }

 private:
  connection::Stream stream_;
  std::optional<std::string> peer_;
  std::optional<LocalAddress> local_;
};

}  // namespace

std::unique_ptr<SmtpStream> wrap_connection_stream(connection::Stream stream) {
  return std::make_unique<ConnectionSmtpStream>(std::move(stream));
}

}  // namespace brimlet::mail::smtp_client
