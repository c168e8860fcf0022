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

std::shared_ptr<rt::Semaphore> ServerSlots::of(const std::string& server) {
  std::lock_guard lock(mutex_);
  auto& slots = servers_[server];
  if (!slots) slots = std::make_shared<rt::Semaphore>(per_server_);
  return slots;
}

asio::awaitable<std::optional<rt::SemaphorePermit>> ServerSlots::take(std::string_view url,
                                                                      std::chrono::milliseconds limit) {
  const auto server = server_of(url);
  if (!server) co_return rt::SemaphorePermit{};
  auto slots = of(*server);
  auto free_now = slots->try_acquire();
  if (free_now) co_return std::move(free_now);
  auto waited = co_await rt::with_timeout(slots->acquire(), limit);
  if (!waited) co_return std::nullopt;
  co_return std::move(*waited);
}

}  // namespace brimlet::platform::http::detail
