#pragma once
// The application's menu bar in the user's language: the app submenu (about, updates, settings, hide, quit), Edit,
// View (zoom), Window and Help. Its own items only tell the main window's page what the user chose; see
// menu_events.h.
#include <expected>
#include <string>

#include "platform/app_handle.h"
#include "window_title/lang.h"

namespace brimlet::window_title {

// The ids of the program's own items.
inline constexpr std::string_view kCheckForUpdateId = "check-for-update";
inline constexpr std::string_view kSettingsId = "app-settings";
inline constexpr std::string_view kQuitId = "app-quit";
inline constexpr std::string_view kZoomResetId = "zoom-reset";
inline constexpr std::string_view kZoomInId = "zoom-in";
inline constexpr std::string_view kZoomOutId = "zoom-out";
inline constexpr std::string_view kProblemReportId = "problem-report";

// The whole bar; the first item or submenu the window system fails to make fails the build with its error.
std::expected<platform::menu::MenuBar, std::string> build_menu(const platform::AppHandle& app, Lang lang);

}  // namespace brimlet::window_title
