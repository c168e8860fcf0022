/*
 * Races an operation against a sleep until the deadline. Once either ends, the group cancels the
 * other and resumes after both have completed, so both outcomes are known when the result is
 * chosen.
 */
#include "rt/timeout.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>

namespace brimlet::rt::detail {

asio::awaitable<Timed<void>> with_timeout_void(asio::awaitable<void> op, Clock::duration limit, Clock& clock) {
  auto executor = co_await asio::this_coro::executor;
  const auto deadline = clock.now() + limit;
  auto [order, op_error, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(op), asio::experimental::deferred),
          asio::co_spawn(executor, clock.sleep_until(deadline), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // An operation that finished counts even when the limit passed first: its value is not thrown away.
  if (!op_error) co_return Timed<void>{};
  // TimedOut is left for a sleep that ended first and without error; if the sleep itself failed,
  // the operation's error is passed on.
  if (order[0] == 0 || timer_error) std::rethrow_exception(op_error);
  co_return std::unexpected(TimedOut{});
}

}  // namespace brimlet::rt::detail
