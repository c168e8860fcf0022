#pragma once
// The settings window's size: the remembered size, never below the minimum, never above the monitor.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string_view>

namespace brimlet::settings {

inline constexpr std::string_view kSettingsWindowLabel = "settings";

struct WindowSize {
  double width = 800;
  double height = 880;
  bool operator==(const WindowSize&) const = default;
};

// `saved` is the stored settingsWindowSize (any JSON value); `monitor` the monitor's size in logical points.
WindowSize settings_window_size(const std::optional<nlohmann::json>& saved, std::optional<WindowSize> monitor);

}  // namespace brimlet::settings
