#pragma once
// Waiting on several wake sources at once, with priorities.
//
// asio's `a || b` completes with whichever operation completes first, not with the one that matters most; when
// the first one fails it waits for the other; and an operation that completed too but lost the race has its
// result dropped (a taken notification or tick would be lost). rt::select runs the operations until the first one
// completes, cancels the others, waits for all, and reports every operation that completed: those wake-ups were
// taken. The cancelled ones consumed nothing (rt's primitives hand back a grant that meets a late cancel), so the
// non-blocking checks still find them. Several sources may be ready at once and the first to complete is not
// necessarily the most important, so a loop takes everything that is ready and then acts in priority order:
//
//   for (;;) {
//     auto woke = co_await rt::select(stop.cancelled(), wake.notified(), ticks.tick());
//     const bool wake_due = woke[1] || wake.try_notified();
//     const bool tick_due = woke[2] || ticks.try_tick();
//     if (stop.is_cancelled()) break;  // 1. stop, whoever won
//     if (wake_due) refresh();         // 2. then a wake
//     if (tick_due) poll();            // 3. then a tick
//   }
//
// Values are dropped: race signals (cancelled, notified, tick, sleeps), not channel receives; bound a receive with
// with_timeout instead. An error other than the cancellation of a loser is rethrown.
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <cstddef>
#include <exception>
#include <tuple>
#include <utility>

#include "rt/errors.h"

namespace brimlet::rt {

namespace detail {
template <typename T>
asio::awaitable<void> discard_value(asio::awaitable<T> op) {
  co_await std::move(op);
}

template <typename Tuple, std::size_t... I>
std::array<std::exception_ptr, sizeof...(I)> select_errors(Tuple& result, std::index_sequence<I...>) {
  return {std::get<I + 1>(result)...};
}
}  // namespace detail

template <std::size_t N>
struct Selected {
  std::size_t first = 0;     // the operation that completed first
  std::array<bool, N> done{};  // the operations that completed (their wake-ups were taken)
  bool operator[](std::size_t i) const noexcept { return done[i]; }
};

template <typename... T>
asio::awaitable<Selected<sizeof...(T)>> select(asio::awaitable<T>... ops) {
  constexpr std::size_t N = sizeof...(T);
  static_assert(N >= 2, "select needs at least two operations");
  auto executor = co_await asio::this_coro::executor;
  auto result = co_await asio::experimental::make_parallel_group(
                    asio::co_spawn(executor, detail::discard_value(std::move(ops)), asio::experimental::deferred)...)
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  const auto& order = std::get<0>(result);
  auto errors = detail::select_errors(result, std::index_sequence_for<T...>{});
  Selected<N> selected;
  selected.first = order[0];
  for (std::size_t i = 0; i < N; ++i) selected.done[i] = !errors[i];
  // The first completion's error (a cancellation from outside, or a real failure); then any real failure.
  if (errors[order[0]]) std::rethrow_exception(errors[order[0]]);
  for (std::size_t k = 1; k < N; ++k) {
    if (errors[order[k]] && !is_cancellation(errors[order[k]])) std::rethrow_exception(errors[order[k]]);
  }
  co_return selected;
}

}  // namespace brimlet::rt
