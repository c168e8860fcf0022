#pragma once
// Awaits a task and keeps its value in `out`, as a task of no value of its own. Runners that spawn or race tasks of
// any result type wrap them in this, so that asio's spawn and completion machinery is instantiated once, for
// awaitable<void>, instead of once per result type in every source that runs a task.
#include <asio/awaitable.hpp>

#include <optional>
#include <utility>

namespace brimlet::rt::detail {

template <typename T>
asio::awaitable<void> store_result(asio::awaitable<T> task, std::optional<T>& out) {
  T value = co_await std::move(task);
  out.emplace(std::move(value));
}

}  // namespace brimlet::rt::detail
