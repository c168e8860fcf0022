#pragma once
// How many requests of one transport go to one server at once: a small pool per server (scheme, host and port), as
// DAV clients and browsers keep. A burst of requests (a hundred edits pushed at once) then waits its turn here
// instead of opening a connection each, which some servers refuse or answer slowly; the library reuses the pool's
// connections one request after another. A slot is held from before the request is sent until its answer has been
// read whole or dropped. A request's time limit counts from when it is sent, so that a request is never sent with
// almost no time left (and then sent again) because others held the server; the wait for a slot is bounded by the
// queue (every holder's request has its own limit), not by the waiting request's limit.
// Writes never take the last slot: a pass's reads (what the user's sync waits on) get a connection while a burst of
// pushes waits its turn.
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

// A request's hold on its server: a slot, and for a write the write permit it took first. Empty: no bound.
struct ServerSlot {
  rt::SemaphorePermit slot;
  rt::SemaphorePermit write;
  void release() noexcept {
    slot.release();
    write.release();
  }
};

// Whether a request of `method` only reads (it may take the slot kept for reads).
bool reads_only(std::string_view method);

class ServerSlots {
 public:
  explicit ServerSlots(std::size_t per_server) : per_server_(per_server) {}

  // A slot of the server `url` names, once one is free; none when a `wait` was given and passed first. A URL that
  // names no server gets an empty slot: such a request fails before anything is sent. A write first takes one of
  // the `per_server - 1` write permits, so that one slot is always left to reads.
  asio::awaitable<std::optional<ServerSlot>> take(std::string_view url, std::optional<std::chrono::milliseconds> wait,
                                                  bool write);

  std::size_t per_server() const noexcept { return per_server_; }

 private:
  struct Server {
    std::shared_ptr<rt::Semaphore> slots;
    std::shared_ptr<rt::Semaphore> writes;  // none when the server has a single slot
  };
  Server of(const std::string& server);

  const std::size_t per_server_;
  std::mutex mutex_;
  std::map<std::string, Server, std::less<>> servers_;
};

// The key of the server a URL names ("https://host:443"); none when it names none.
std::optional<std::string> server_of(std::string_view url);

}  // namespace brimlet::platform::http::detail
