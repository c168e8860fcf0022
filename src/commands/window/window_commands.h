#pragma once
// The window and shell services the web UI and the sign-in flows share: closing the child windows at logout,
// bringing the main window and the application forward, the application icon's badge, and opening web links.
#include <string_view>

#include "platform/app_handle.h"

namespace brimlet::commands {

class Registry;

// Only "http://" or "https://" (lower case) with at least one character after it, and no line break anywhere.
bool is_openable_external_url(std::string_view url) noexcept;

// Hides every window but `main` and the print windows at once and destroys each 200 ms later (the close
// handlers run then); never fails.
void close_child_windows(platform::AppHandle app);

// Unminimises, shows and focuses `main` when it exists (each step's failure ignored), then activates the application from
// the main thread; never fails.
void focus_main_window(platform::AppHandle app);

// focus_main_window, quit_app, set_app_badge, open_external_url.
void register_window_commands(Registry& registry);

}  // namespace brimlet::commands
