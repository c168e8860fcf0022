#pragma once
// What the running instance does with a later launch's arguments and working folder: links and .eml files go
// through the startup input gate; a launch with nothing to hand on brings the main window forward.
#include <string>
#include <vector>

#include "platform/app_handle.h"

namespace brimlet::app {

void handle_second_launch(const platform::AppHandle& app, const std::vector<std::string>& args,
                          const std::string& cwd);

}  // namespace brimlet::app
