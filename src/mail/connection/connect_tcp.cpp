#include "mail/connection/connect.h"

namespace brimlet::mail::connection {

asio::awaitable<std::expected<Stream, std::string>> connect_tcp(std::string label, std::string host,
                                                                std::uint16_t port, rt::Clock::time_point,
                                                                std::shared_ptr<StageCell>, rt::Clock&) {
  co_return std::unexpected("error.network." + label + "_connect_failed: not built yet " + host + ":" +
                            std::to_string(port));
}

}  // namespace brimlet::mail::connection
