#pragma once
// Runs one awaitable to its end on a private event loop and hands back its value (or rethrows what it threw): for
// set-up code of tests and benchmarks that has no runtime of its own.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace brimlet::testing {

inline void run_sync(asio::awaitable<void> task) {
  asio::io_context ctx;
  std::exception_ptr failure;
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e) { failure = e; });
  ctx.run();
  if (failure) std::rethrow_exception(failure);
}

namespace run_sync_detail {
template <typename T>
asio::awaitable<void> store_result(asio::awaitable<T> task, std::optional<T>& out) {
  T value = co_await std::move(task);
  out.emplace(std::move(value));
}
}  // namespace run_sync_detail

// Every result type goes through the one spawn of an awaitable<void>: a spawn per result type instantiated asio's
// whole completion machinery again for each, in every source that ran a task.
template <typename T>
T run_sync(asio::awaitable<T> task) {
  std::optional<T> out;
  run_sync(run_sync_detail::store_result(std::move(task), out));
  return std::move(*out);
}

}  // namespace brimlet::testing
