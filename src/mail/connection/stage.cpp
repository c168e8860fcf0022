/*
 * Keeps the stage name under a lock and builds the address and time-out texts; get() returns a
 * copy, so no reference outlives the lock.
 */
#include <fmt/core.h>

#include "mail/connection/connect.h"

namespace brimlet::mail::connection {

void StageCell::set(std::string_view stage) {
  std::lock_guard lock(mutex_);
  stage_.assign(stage);
}

std::string StageCell::get() const {
  std::lock_guard lock(mutex_);
  return stage_;
}

std::string SocketAddress::to_string() const {
  return ipv6 ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
}

std::string timeout_error(std::string_view label, std::string_view host, std::uint16_t port, std::string_view stage,
                          std::chrono::nanoseconds elapsed) {
  // Cut to whole milliseconds, with a negative span counted as 0: 1'999'999 ns gives 1.
  const auto ms = elapsed.count() < 0 ? 0 : elapsed.count() / 1'000'000;
  return fmt::format("error.network.{}_connect_failed: timeout {}:{} stage={} elapsed_ms={}", label, host, port, stage,
                     ms);
}

}  // namespace brimlet::mail::connection
