#pragma once
// The relaunch after an update: a detached waiter process outlives this one, waits for it to end and then starts
// the program again; when the waiter cannot be started the framework's own restart is used.
#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/app_handle.h"

namespace brimlet::relaunch {

// The hidden first argument that turns a launch into the waiter: `brimlet <kWaiterArg> <pid> <args of the new run>`.
inline constexpr std::string_view kWaiterArg = "--relaunch-after";

// The arguments the new run starts with (argv[0] first); set once at start by the process entry.
void set_relaunch_arguments(std::vector<std::string> args);

// The command `relaunch_app`.
asio::awaitable<void> relaunch_app(platform::AppHandle app);

// The waiter's loop: probes `alive` up to 100 times, pausing between probes; true when the process is gone.
bool wait_for_exit(const std::function<bool()>& alive, const std::function<void()>& pause);

// The waiter's whole run (`args` after kWaiterArg): waits for the old process, then replaces itself with the new
// run (no shell in between). Returns an exit code only when it does not exec.
int run_waiter(std::span<const std::string> args);

}  // namespace brimlet::relaunch
