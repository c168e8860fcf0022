#pragma once
// The waiter of a relaunch: a detached process started from the installed executable that outlives this one,
// waits for it to end and then starts the program again. When the old process outlives the wait, or the new run
// cannot start, it asks the user through an alert whose texts the relaunching process chose. Kept apart from the
// command and from the alert's own facility so that a small program can relaunch the same way.
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet::relaunch {

// The hidden first argument that turns a launch into the waiter:
// `brimlet <kWaiterArg> <pid> <title> <message> <retry> <close> <args of the new run>`.
inline constexpr std::string_view kWaiterArg = "--relaunch-after";

// The alert's texts, in the language of the process that asked for the relaunch (the waiter has no settings).
struct AlertTexts {
  std::string title;
  std::string message;
  std::string retry;
  std::string close;
};

// retry: look again and start the new run once the old process is gone; close: give up (the update stays
// installed); unavailable: the alert could not be shown.
enum class AlertAnswer { retry, close, unavailable };
using ShowAlert = std::function<AlertAnswer(const AlertTexts&)>;

// The arguments the new run starts with (argv[0] first); set once at start by the process entry.
void set_relaunch_arguments(std::vector<std::string> args);

// Spawns the waiter from the installed executable (the new build after an update, never the replaced image): it
// waits for this process to end and then starts that path with the relaunch arguments.
std::expected<void, std::string> start_waiter(const AlertTexts& texts);

// The waiter's loop: probes `alive` up to 100 times, pausing between probes; true when the process is gone.
bool wait_for_exit(const std::function<bool()>& alive, const std::function<void()>& pause);

// What one waiter run does to the world, so that its decisions can be followed without processes.
struct WaiterSteps {
  std::function<bool()> alive;  // the old process still exists
  std::function<void()> pause;  // between two probes
  // Replaces the waiter with the new run; returns only when that failed.
  std::function<void()> start_new_run;
  ShowAlert show_alert;
};

// The wait, then the new run; when the old process is still there (or the new run did not start), the alert until
// the user closes it or the retry finds the process gone. The waiter's exit code when it does not become the new
// run: 0 once the user closed the alert, 1 when no alert could be shown.
int wait_then_relaunch(const AlertTexts& texts, const WaiterSteps& steps);

// The waiter's whole run (`args` after kWaiterArg), the alert shown through `show_alert`. Returns an exit code only
// when it does not exec.
int run_waiter(std::span<const std::string> args, const ShowAlert& show_alert);

}  // namespace brimlet::relaunch
