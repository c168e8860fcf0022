#pragma once
// Exit requests during start-up. The platform's own exit request (a signal) is queued for the main loop, which
// only runs once the setup hook has returned; a start-up that waits without end (the database recovery loop)
// would never see it. The request is therefore also noted here, and the start-up's waits watch for it.
#include <chrono>

namespace brimlet::app_exit {

// Notes the request and wakes every wait below. Any thread; never cleared.
void request_startup_exit() noexcept;

// Waits up to `limit`; false as soon as an exit has been requested (at once when it already was).
bool wait_unless_exit_requested(std::chrono::steady_clock::duration limit);

}  // namespace brimlet::app_exit
