#pragma once
// How a child window looks when it opens: the saved colour theme (with a matching background so that no white
// flash shows before a dark page paints), the overlay title bar, and the saved page zoom. Theme and zoom are read
// once per window from the device settings; a later change leaves open windows alone.
#include <nlohmann/json_fwd.hpp>

#include <asio/awaitable.hpp>
#include <optional>
#include <string>

#include "db/pool.h"
#include "platform/app_handle.h"

namespace brimlet::desktop::window_look {

// "light" and "dark" (exactly); anything else follows the desktop.
std::optional<platform::Theme> theme_from_setting(const std::optional<nlohmann::json>& value);
// None without a store or when the read fails.
asio::awaitable<std::optional<platform::Theme>> saved_window_theme(db::pool::PoolHandle pool);
void apply_window_theme(platform::AppHandle::WindowOptions& options, std::optional<platform::Theme> theme);

void apply_overlay_title_bar(platform::AppHandle::WindowOptions& options, double x, double y);

// One of the supported factors other than 1, from a JSON number; none otherwise.
std::optional<double> zoom_from_setting(const std::optional<nlohmann::json>& value);
// Sets the saved zoom on the window's page; every failure stays here.
asio::awaitable<void> apply_saved_zoom(db::pool::PoolHandle pool, platform::AppHandle app, std::string label);

}  // namespace brimlet::desktop::window_look
