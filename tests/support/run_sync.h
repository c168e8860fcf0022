#pragma once
// Runs one awaitable to its end on a private event loop and hands back its value (or rethrows what it threw): for
// set-up code of tests and benchmarks that has no runtime of its own.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace brimlet::testing {

template <typename T>
T run_sync(asio::awaitable<T> task) {
  asio::io_context ctx;
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) out.emplace(std::move(value));
  });
  ctx.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

}  // namespace brimlet::testing
