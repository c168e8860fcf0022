#pragma once
// What the running instance does with a later launch's arguments and working folder. For now it records them;
// the startup input gate takes over here (deep links, mailto links, .eml files, focusing the main window).
#include <string>
#include <vector>

#include "platform/app_handle.h"

namespace brimlet::app {

void handle_second_launch(const platform::AppHandle& app, const std::vector<std::string>& args,
                          const std::string& cwd);

}  // namespace brimlet::app
