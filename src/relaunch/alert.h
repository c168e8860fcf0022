#pragma once
// The alert of a relaunch that could not happen: its texts in the user's language, and its showing through the
// desktop's dialog facility. The waiter reaches it only through its callback, so that the waiter stays a small
// library of its own.
#include "relaunch/waiter.h"
#include "window_title/lang.h"

namespace brimlet::relaunch {

AlertTexts alert_texts(window_title::Lang lang);

// The close button first, the retry button second; a user who dismisses the alert closes it.
AlertAnswer show_relaunch_alert(const AlertTexts& texts);

// The waiter's process entry (`args` after kWaiterArg): its alerts, headless a log line each, go to the program's
// log folder.
int run_waiter_process(std::span<const std::string> args);

}  // namespace brimlet::relaunch
