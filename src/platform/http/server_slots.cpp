/*
 * Limits how many requests run against one server at a time with semaphores kept per server key.
 * take derives the key from the URL, finds or creates that server's entry under the mutex, and
 * then waits for its permits with the mutex free, so a busy server does not hold up callers of
 * another one.
 */
#include "platform/http/server_slots.h"

#include <fmt/format.h>

#include "platform/url/url.h"
#include "rt/timeout.h"

namespace brimlet::platform::http::detail {

std::optional<std::string> server_of(std::string_view url) {
  const auto parsed = url::parse(url);
  if (!parsed || !parsed->has_host() || parsed->host.empty()) return std::nullopt;
  const auto port = parsed->port_or_default();
  if (!port) return std::nullopt;
  return fmt::format("{}://{}:{}", parsed->scheme, parsed->host, *port);
}

bool reads_only(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "PROPFIND" || method == "REPORT" || method == "OPTIONS";
}

// With per_server_ at 4 an entry has 4 slots and 3 write permits. The returned copy shares the
// semaphores with the map, so a caller can wait on them after the lock is gone.
ServerSlots::Server ServerSlots::of(const std::string& server) {
  std::lock_guard lock(mutex_);
  auto& entry = servers_[server];
  if (!entry.slots) {
    entry.slots = std::make_shared<rt::Semaphore>(per_server_);
    if (per_server_ > 1) entry.writes = std::make_shared<rt::Semaphore>(per_server_ - 1);
  }
  return entry;
}

namespace {

// A permit of `semaphore`, within `wait` when one is given; the time spent is taken off `wait`.
asio::awaitable<std::optional<rt::SemaphorePermit>> permit_within(rt::Semaphore& semaphore,
                                                                  std::optional<std::chrono::milliseconds>& wait) {
  auto free_now = semaphore.try_acquire();
  if (free_now) co_return std::move(free_now);
  if (!wait) {
    auto turn = co_await semaphore.acquire();
    co_return std::move(turn);
  }
  const auto asked = std::chrono::steady_clock::now();
  auto waited = co_await rt::with_timeout(semaphore.acquire(), *wait);
  if (!waited) co_return std::nullopt;
  *wait -= std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  // A permit that came just at the limit leaves 1 ms, so the next wait still gets a positive
  // limit.
  if (wait->count() <= 0) *wait = std::chrono::milliseconds(1);
  co_return std::move(*waited);
}

}  // namespace

asio::awaitable<std::optional<ServerSlot>> ServerSlots::take(std::string_view url,
                                                              std::optional<std::chrono::milliseconds> wait,
                                                              bool write) {
  const auto server = server_of(url);
  if (!server) co_return ServerSlot{};
  const Server entry = of(*server);
  ServerSlot taken;
  // The write permit comes first: a write queued for one then holds no slot that a read could use.
  if (write && entry.writes) {
    auto permit = co_await permit_within(*entry.writes, wait);
    if (!permit) co_return std::nullopt;
    taken.write = std::move(*permit);
  }
  auto slot = co_await permit_within(*entry.slots, wait);
  if (!slot) co_return std::nullopt;
  taken.slot = std::move(*slot);
  co_return std::move(taken);
}

}  // namespace brimlet::platform::http::detail
