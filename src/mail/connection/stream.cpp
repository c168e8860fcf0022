#include "mail/connection/connect.h"

namespace brimlet::mail::connection {

struct Stream::Impl {};

Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

asio::awaitable<std::expected<std::size_t, std::string>> Stream::read_some(std::span<char>) {
  co_return std::unexpected(std::string("not connected"));
}
asio::awaitable<std::expected<void, std::string>> Stream::write_all(std::string_view) {
  co_return std::unexpected(std::string("not connected"));
}
asio::awaitable<std::expected<void, std::string>> Stream::start_tls(std::string) {
  co_return std::unexpected(std::string("error.network.tls_failed: not connected"));
}
bool Stream::is_tls() const { return false; }
std::expected<void, std::string> Stream::enable_keepalive() { return std::unexpected(std::string("not connected")); }
std::optional<SocketAddress> Stream::peer_address() const { return std::nullopt; }
std::optional<SocketAddress> Stream::local_address() const { return std::nullopt; }
void Stream::close() {}
asio::any_io_executor Stream::executor() const { return {}; }

}  // namespace brimlet::mail::connection
