#pragma once
// The exit gate: only an exit the program approved passes; any other exit request with a code is held back and
// turned into the quit handshake. Also the ordered clean-up of the final exit.
#include <asio/awaitable.hpp>

#include <functional>
#include <optional>

#include "platform/app_handle.h"

namespace brimlet::app_exit {

// The framework's own restart request carries this code.
inline constexpr int kRestartCode = 2147483647;

// Set immediately before the program itself asks for an exit; never cleared.
void approve_exit() noexcept;
bool exit_approved() noexcept;
void approve_restart() noexcept;
bool restart_approved() noexcept;

// The gate for one exit request: true when it passes, false when it was held back (a quit handshake starts).
bool exit_request_passes(const platform::AppHandle& app, std::optional<int> code);

// `exit_app_approved`: settles the draft uploads (at most 5 s), approves and asks the application to exit with 0.
// `answer` runs once the exit is approved and before it is asked for: the caller's answer is handed to the
// transport ahead of the exit, which closes the transport.
asio::awaitable<void> exit_app_approved(platform::AppHandle app, std::function<void()> answer = {});

// The final exit: stops the services in their fixed order, each timed in the log, then the network watcher.
asio::awaitable<void> shutdown_services();
void run_final_exit_cleanup(const asio::any_io_executor& executor);

}  // namespace brimlet::app_exit
