#pragma once
// Time limits on awaits. with_timeout(op, limit) runs `op` against a sleep on the given clock (the system clock
// by default, a ManualClock in tests) and reports which came first as an expected-like value. Unlike asio's `||`,
// an operation that fails before the limit reports its own error at once instead of waiting for the timer.
//
// When the limit wins, `op` is cancelled and waited for; rt's primitives hand back what they had already been
// granted (a lock, permits, a stored notification), so nothing leaks. A value that `op` produced too late to win
// is returned rather than thrown away.
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

#include "rt/clock.h"
#include "rt/timed.h"

namespace brimlet::rt {

namespace detail {
template <typename T>
asio::awaitable<std::optional<T>> wrap_optional(asio::awaitable<T> op) {
  co_return std::optional<T>(co_await std::move(op));
}
}  // namespace detail

template <typename T>
asio::awaitable<Timed<T>> with_timeout(asio::awaitable<T> op, Clock::duration limit,
                                       Clock& clock = system_clock()) {
  auto executor = co_await asio::this_coro::executor;
  const auto deadline = clock.now() + limit;
  if constexpr (std::is_void_v<T>) {
    auto [order, op_error, timer_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, std::move(op), asio::experimental::deferred),
            asio::co_spawn(executor, clock.sleep_until(deadline), asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (!op_error) co_return Timed<void>{};
    if (order[0] == 0 || timer_error) std::rethrow_exception(op_error);
    co_return std::unexpected(TimedOut{});
  } else {
    auto [order, op_error, value, timer_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, detail::wrap_optional(std::move(op)), asio::experimental::deferred),
            asio::co_spawn(executor, clock.sleep_until(deadline), asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (!op_error) co_return Timed<T>(std::move(*value));
    if (order[0] == 0 || timer_error) std::rethrow_exception(op_error);
    co_return std::unexpected(TimedOut{});
  }
}

}  // namespace brimlet::rt
