#pragma once
// The waiter of a relaunch: a detached process started from the installed executable that outlives this one,
// waits for it to end and then starts the program again. Kept apart from the command so that a small program can
// relaunch the same way.
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet::relaunch {

// The hidden first argument that turns a launch into the waiter: `brimlet <kWaiterArg> <pid> <args of the new run>`.
inline constexpr std::string_view kWaiterArg = "--relaunch-after";

// The arguments the new run starts with (argv[0] first); set once at start by the process entry.
void set_relaunch_arguments(std::vector<std::string> args);

// Spawns the waiter from the installed executable (the new build after an update, never the replaced image): it
// waits for this process to end and then starts that path with the relaunch arguments.
std::expected<void, std::string> start_waiter();

// The waiter's loop: probes `alive` up to 100 times, pausing between probes; true when the process is gone.
bool wait_for_exit(const std::function<bool()>& alive, const std::function<void()>& pause);

// The waiter's whole run (`args` after kWaiterArg): waits for the old process, then replaces itself with the new
// run (no shell in between). Returns an exit code only when it does not exec.
int run_waiter(std::span<const std::string> args);

}  // namespace brimlet::relaunch
