#pragma once
// Where the sync orchestration starts its background tasks: the process runtime, unless an executor was set (tests
// set their own runtime's, so that no task of theirs outlives them).
#include <asio/any_io_executor.hpp>

#include <optional>

namespace brimlet::sync {

asio::any_io_executor background_executor();
void set_background_executor(std::optional<asio::any_io_executor> executor);

}  // namespace brimlet::sync
