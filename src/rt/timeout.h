#pragma once
// Time limits on awaits. with_timeout(op, limit) runs `op` against a sleep on the given clock (the system clock
// by default, a ManualClock in tests) and reports which came first as an expected-like value. Unlike asio's `||`,
// an operation that fails before the limit reports its own error at once instead of waiting for the timer.
//
// When the limit wins, `op` is cancelled and waited for; rt's primitives hand back what they had already been
// granted (a lock, permits, a stored notification), so nothing leaks. A value that `op` produced too late to win
// is returned rather than thrown away.
#include <asio/awaitable.hpp>

#include <optional>
#include <type_traits>
#include <utility>

#include "rt/clock.h"
#include "rt/detail/store_result.h"
#include "rt/timed.h"

namespace brimlet::rt {

namespace detail {
// The race itself, compiled once in timeout.cpp: asio's parallel group and spawn machinery instantiated for every
// result type, in every source that set a limit, was a large part of their compile time.
asio::awaitable<Timed<void>> with_timeout_void(asio::awaitable<void> op, Clock::duration limit, Clock& clock);
}  // namespace detail

template <typename T>
asio::awaitable<Timed<T>> with_timeout(asio::awaitable<T> op, Clock::duration limit,
                                       Clock& clock = system_clock()) {
  if constexpr (std::is_void_v<T>) {
    Timed<void> timed = co_await detail::with_timeout_void(std::move(op), limit, clock);
    co_return timed;
  } else {
    std::optional<T> value;
    Timed<void> timed = co_await detail::with_timeout_void(detail::store_result(std::move(op), value), limit, clock);
    if (!timed) co_return std::unexpected(TimedOut{});
    co_return Timed<T>(std::move(*value));
  }
}

}  // namespace brimlet::rt
