#pragma once
// The start-up cutoff: the moment this run started, as RFC 3339 UTC text, set once by the setup hook and later
// handed to the boot task (work stamped before it belongs to an earlier run).
#include <chrono>
#include <optional>
#include <string>

namespace brimlet::app_exit {

// "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string rfc3339_utc(std::chrono::system_clock::time_point when);

// Sets the cutoff unless it is already set; returns the value in force.
std::string set_startup_cutoff(std::string value);
std::optional<std::string> startup_cutoff();

}  // namespace brimlet::app_exit
