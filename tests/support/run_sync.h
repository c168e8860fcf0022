#pragma once
// Runs one awaitable to its end on an event loop and hands back its value (or rethrows what it threw): for set-up
// code of tests and benchmarks that has no runtime of its own.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <exception>
#include <optional>
#include <utility>

#include "rt/detail/store_result.h"

namespace brimlet::testing {

// On `ctx`, which may have run before.
inline void run_on_context(asio::io_context& ctx, asio::awaitable<void> task) {
  std::exception_ptr failure;
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e) { failure = e; });
  ctx.restart();
  ctx.run();
  if (failure) std::rethrow_exception(failure);
}

// Every result type goes through the one spawn of an awaitable<void>: a spawn per result type instantiated asio's
// whole completion machinery again for each, in every source that ran a task.
template <typename T>
T run_on_context(asio::io_context& ctx, asio::awaitable<T> task) {
  std::optional<T> out;
  run_on_context(ctx, rt::detail::store_result(std::move(task), out));
  return std::move(*out);
}

// On a private event loop.
template <typename T>
T run_sync(asio::awaitable<T> task) {
  asio::io_context ctx;
  return run_on_context(ctx, std::move(task));
}

}  // namespace brimlet::testing
