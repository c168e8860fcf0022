#pragma once
// How many requests of one transport go to one server at once: a small pool per server (scheme, host and port), as
// DAV clients and browsers keep. A burst of requests (a hundred edits pushed at once) then waits its turn here
// instead of opening a connection each, which some servers refuse or answer slowly; the library reuses the pool's
// connections one request after another. A slot is held from before the request is sent until its answer has been
// read whole or dropped, and the wait for one counts against the request's own time limit.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "rt/semaphore.h"

namespace brimlet::platform::http::detail {

class ServerSlots {
 public:
  explicit ServerSlots(std::size_t per_server) : per_server_(per_server) {}

  // A slot of the server `url` names, once one is free; none when `limit` passed first (or the URL names no
  // server: such a request fails before anything is sent, and takes no slot).
  asio::awaitable<std::optional<rt::SemaphorePermit>> take(std::string_view url, std::chrono::milliseconds limit);

  std::size_t per_server() const noexcept { return per_server_; }

 private:
  std::shared_ptr<rt::Semaphore> of(const std::string& server);

  const std::size_t per_server_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<rt::Semaphore>, std::less<>> servers_;
};

// The key of the server a URL names ("https://host:443"); none when it names none.
std::optional<std::string> server_of(std::string_view url);

}  // namespace brimlet::platform::http::detail
