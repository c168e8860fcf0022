#pragma once
// The bound on the end of the process. Once an exit is under way, work that does not stop (a query that never
// looks at its cancellation, a thread that never returns) must not keep the process, and with it the database,
// alive: when the deadline passes, the process ends where it stands and that work is abandoned.
#include <chrono>

namespace brimlet::app_exit {

// From the exit request to the end of the process: the clean-up's own limits (about 5.5 s) and some room.
inline constexpr std::chrono::seconds kExitBound{10};
// From the end of the main loop: the answers already given (the one to the call that asked for the exit among
// them) get this long to reach their callers before the connections close. A client that stops reading costs
// this, not the exit.
inline constexpr std::chrono::seconds kAnswersBound{2};
// From the end of the clean-up to the end of the process: the workers' join and the libraries' own ends.
inline constexpr std::chrono::seconds kWindDownBound{3};

// How the process ends when the deadline passes; never returns. By default `_exit(code)`.
using EndProcess = void (*)(int code);

// Arms the deadline, or moves it earlier: a later deadline than the one armed changes nothing, so no step of the
// exit can extend the bound. `code` (the latest given) is what the process ends with. Any thread.
void end_process_by(std::chrono::steady_clock::time_point deadline, int code, EndProcess end = nullptr);

}  // namespace brimlet::app_exit
