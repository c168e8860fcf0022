#pragma once
// How cancellation shows up in async code. A cancelled await (a task's abort, the losing branch of a race, a
// timeout) ends with the same error asio's own operations use, std::system_error(asio::error::operation_aborted),
// so that one catch handles asio's sockets and timers and our own primitives alike.
#include <exception>
#include <system_error>

namespace brimlet::rt {

// Throws std::system_error(asio::error::operation_aborted).
[[noreturn]] void throw_cancelled();

// Whether the error is the cancellation error above.
bool is_cancellation(const std::error_code& ec) noexcept;
bool is_cancellation(const std::exception& e) noexcept;
bool is_cancellation(const std::exception_ptr& e) noexcept;

// A short text for an escaped exception, for log lines.
const char* describe(const std::exception_ptr& e) noexcept;

}  // namespace brimlet::rt
