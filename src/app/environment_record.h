#pragma once
// The process-environment record: a copy of the process arguments kept for a later restart, without the
// login-item marker "--autostart" (a restart must not look like a login-item start).
#include <span>
#include <string>
#include <vector>

namespace brimlet::app {

// Every "--autostart" removed except at position 0 (the program path is always kept).
std::vector<std::string> without_autostart(std::span<const std::string> args);

// Set once at start; later sets are ignored.
void set_environment_record(std::vector<std::string> args);
const std::vector<std::string>& environment_record();

}  // namespace brimlet::app
