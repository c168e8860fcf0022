/*
 * Turns a host name and port into a connected plain Stream before a deadline. connect_tcp refuses
 * unusable hosts, then runs the rest as one coroutine on a new strand: resolve gets the addresses,
 * connect_addresses tries them one after another, and the first to connect wins. Both wait under a
 * DeadlineGuard that cancels the lookup or closes the socket, and both ask the guard before they
 * look at the error code. The strand keeps these cancellations from overlapping the socket's other
 * work and is handed on to the Stream.
 */
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/core.h>

#include <vector>

#include "logging/log.h"
#include "mail/connection/host.h"
#include "mail/connection/stream_impl.h"

namespace brimlet::mail::connection {

namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::connection";

// Measured on the clock the deadline is set on, and cut to whole milliseconds.
long long ms_since(rt::Clock& clock, rt::Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
}

std::string failed_prefix(std::string_view label) { return fmt::format("error.network.{}_connect_failed: ", label); }

// Lives in the frame of connect_on_strand, which waits for resolve and connect_addresses; that is
// why those two can take it by reference. The clock is only pointed to and must outlive the
// connect.
struct Request {
  std::string label;
  std::string host;
  std::uint16_t port = 0;
  rt::Clock::time_point deadline;
  std::shared_ptr<StageCell> stage;
  rt::Clock* clock = nullptr;
};

asio::awaitable<std::expected<std::vector<asio::ip::tcp::endpoint>, std::string>> resolve(
    const Request& req, asio::strand<asio::any_io_executor> strand) {
  rt::Clock& clock = *req.clock;
  const auto start = clock.now();
  auto resolver = std::make_shared<asio::ip::tcp::resolver>(strand);
  // The callback holds its own reference to the resolver, as it may still be queued when this
  // coroutine has ended. The cancel is posted because a resolver must not be used from two threads
  // at once.
  DeadlineGuard guard(clock, req.deadline, strand, [resolver, strand] {
    asio::post(strand, [resolver] { resolver->cancel(); });
  });
  asio::error_code ec;
  auto results = co_await resolver->async_resolve(req.host, std::to_string(req.port),
                                                  asio::redirect_error(asio::use_awaitable, ec));
  // Asked before ec: a cancelled lookup ends with an error too and would otherwise be reported as
  // a failed lookup. An answer that arrives after the guard fired also counts as timed out.
  if (guard.fired()) {
    auto text = timeout_error(req.label, req.host, req.port, "dns", clock.now() - start);
    logging::warn(kTarget, "[{}] {}", req.label, text);
    co_return std::unexpected(std::move(text));
  }
  if (ec) {
    auto text = fmt::format("{}failed to lookup address {}:{} stage=dns: {}", failed_prefix(req.label), req.host,
                            req.port, ec.message());
    logging::warn(kTarget, "[{}] {} elapsed_ms={} os_error={}", req.label, text, ms_since(clock, start),
                  ec.value());
    co_return std::unexpected(std::move(text));
  }
  std::vector<asio::ip::tcp::endpoint> endpoints;
  std::string listed;
  for (const auto& entry : results) {
    endpoints.push_back(entry.endpoint());
    if (!listed.empty()) listed += ", ";
    listed += entry.endpoint().address().to_string();
  }
  logging::debug(kTarget, "[{}] DNS host={} port={} addresses=[{}] elapsed_ms={}", req.label, req.host, req.port,
                 listed, ms_since(clock, start));
  co_return endpoints;
}

asio::awaitable<std::expected<Stream, std::string>> connect_addresses(
    const Request& req, const std::vector<asio::ip::tcp::endpoint>& endpoints,
    asio::strand<asio::any_io_executor> strand) {
  rt::Clock& clock = *req.clock;
  const auto tcp_start = clock.now();
  // Stands only when the list is empty. Otherwise each failed attempt overwrites it, so the caller
  // gets the last address's reason and the earlier ones are only in the log.
  std::string last_error =
      fmt::format("{}failed to lookup address {}:{}: no addresses", failed_prefix(req.label), req.host, req.port);
  const std::size_t n = endpoints.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto now = clock.now();
    if (now >= req.deadline) {
      co_return std::unexpected(timeout_error(req.label, req.host, req.port, "tcp", now - tcp_start));
    }
    // Time left unused passes on to later attempts: with 30 s left and three addresses the first
    // gets 10 s, and if it fails at once the second gets about 15 s. The last divides by 1 and
    // gets all that remains. The check above keeps the share from being negative.
    const auto share = (req.deadline - now) / static_cast<long>(n - i);
    const auto& endpoint = endpoints[i];
    const auto ip = endpoint.address().to_string();
    const std::string_view family = endpoint.address().is_v4() ? "ipv4" : "ipv6";
    logging::debug(kTarget, "[{}] TCP attempt host={} port={} ip={} family={} budget_ms={}", req.label, req.host,
                   req.port, ip, family, std::chrono::duration_cast<std::chrono::milliseconds>(share).count());
    auto socket = std::make_shared<asio::ip::tcp::socket>(strand);
    // Closing the socket makes the pending connect complete with an error. The guard belongs to
    // this attempt; leaving the loop body drops it and cancels its timer before the next address
    // is tried.
    DeadlineGuard guard(clock, now + share, strand, [socket, strand] {
      asio::post(strand, [socket] {
        asio::error_code ignored;
        socket->close(ignored);
      });
    });
    asio::error_code ec;
    co_await socket->async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    // A connection that came through just as the share ran out is given up too, since the close is
    // already on its way.
    if (guard.fired()) {
      last_error = timeout_error(req.label, req.host, req.port, "tcp", clock.now() - tcp_start);
      logging::warn(kTarget, "[{}] {} ip={} family={} attempt_elapsed_ms={}", req.label, last_error, ip, family,
                    ms_since(clock, now));
      continue;
    }
    if (ec) {
      last_error =
          fmt::format("{}{}:{} stage=tcp ip={}: {}", failed_prefix(req.label), req.host, req.port, ip, ec.message());
      logging::warn(kTarget, "[{}] {} family={} elapsed_ms={} kind={} os_error={}", req.label, last_error,
                    family, ms_since(clock, now), ec.category().name(), ec.value());
      continue;
    }
    // Only for the log: an unreadable local address shows as "?" and the connect still succeeds.
    asio::error_code local_ec;
    const auto local = socket->local_endpoint(local_ec);
    logging::debug(kTarget, "[{}] TCP connected host={} port={} peer={} local={} elapsed_ms={}", req.label, req.host,
                   req.port, to_socket_address(endpoint).to_string(),
                   local_ec ? std::string("?") : to_socket_address(local).to_string(), ms_since(clock, tcp_start));
    // Moving the socket out empties the shared one, so a guard that fires this late finds nothing
    // of the stream's to close.
    co_return Stream(std::make_unique<Stream::Impl>(std::move(*socket), strand));
  }
  co_return std::unexpected(std::move(last_error));
}

asio::awaitable<std::expected<Stream, std::string>> connect_on_strand(Request req,
                                                                      asio::strand<asio::any_io_executor> strand) {
  req.stage->set("dns");
  auto endpoints = co_await resolve(req, strand);
  if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));
  req.stage->set("tcp");
  co_return co_await connect_addresses(req, *endpoints, strand);
}

// co_spawn needs a default-constructible result.
asio::awaitable<std::optional<std::expected<Stream, std::string>>> connect_spawned(
    Request req, asio::strand<asio::any_io_executor> strand) {
  co_return co_await connect_on_strand(std::move(req), strand);
}

}  // namespace

asio::awaitable<std::expected<Stream, std::string>> connect_tcp(std::string label, std::string host,
                                                                std::uint16_t port, rt::Clock::time_point deadline,
                                                                std::shared_ptr<StageCell> stage, rt::Clock& clock) {
  // The stages write to the cell without a check, so a caller who passes none gets a private one.
  if (!stage) stage = std::make_shared<StageCell>();
  if (!host_is_usable(host)) {
    // Worded as a failed lookup: callers already treat that as a fault of the settings or the network, never as a
    // refused credential. The host is quoted with its control characters escaped.
    auto text = fmt::format("{}failed to lookup address {:?}:{} stage=dns: invalid host name", failed_prefix(label),
                            host, port);
    logging::warn(kTarget, "[{}] {}", label, text);
    co_return std::unexpected(std::move(text));
  }
  auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  Request req{std::move(label), std::move(host), port, deadline, std::move(stage), &clock};
  auto result = co_await asio::co_spawn(strand, connect_spawned(std::move(req), strand), asio::use_awaitable);
  // The optional holds a value here: connect_spawned fills it, and an exception would have left
  // through the co_await.
  co_return std::move(*result);
}

}  // namespace brimlet::mail::connection
