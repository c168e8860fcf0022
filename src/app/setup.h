#pragma once
// The setup hook: runs once on the main thread before the main loop serves anything, and turns an empty
// application into a running one.
#include <expected>
#include <filesystem>
#include <string>

#include "db/pool.h"

namespace brimlet::platform {
class AppHandle;
}

namespace brimlet::app {

class Shell;

struct SetupResult {
  std::filesystem::path data_dir;
};

// Returns an error when a step that must succeed fails (the application data folder, the main window).
std::expected<SetupResult, std::string> run_setup_hook(Shell& shell);

// The hook's step that builds the main window from the configuration's definition `main`, hidden until the hook
// has returned, with the overlay title bar and the theme saved in `pool`. False: the configuration has no such
// definition (logged; the start goes on without it).
std::expected<bool, std::string> create_main_window(platform::AppHandle& app, db::pool::PoolHandle pool);

}  // namespace brimlet::app
