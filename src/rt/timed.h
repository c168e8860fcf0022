#pragma once
// The result of a wait with a time limit (with_timeout, TaskHandle::join_for): the value, or TimedOut. Kept apart
// from rt/timeout.h so that headers naming the type need not pull in asio's parallel_group.
#include <expected>

namespace brimlet::rt {

// The time limit passed first.
struct TimedOut {};

template <typename T>
using Timed = std::expected<T, TimedOut>;

}  // namespace brimlet::rt
