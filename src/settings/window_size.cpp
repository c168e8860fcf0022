/*
 * Starts from the default size, takes each saved number on its own, raises both to the minimum and
 * then caps them to the monitor.
 */
#include "settings/window_size.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace brimlet::settings {

WindowSize settings_window_size(const std::optional<nlohmann::json>& saved, std::optional<WindowSize> monitor) {
  WindowSize size;
  if (saved && saved->is_object()) {
    if (auto w = saved->find("width"); w != saved->end() && w->is_number()) size.width = w->get<double>();
    if (auto h = saved->find("height"); h != saved->end() && h->is_number()) size.height = h->get<double>();
  }
  size.width = std::max(size.width, 640.0);
  size.height = std::max(size.height, 560.0);
  if (monitor) {
    size.width = std::min(size.width, std::max(monitor->width, 640.0));
    // The inner max keeps the minimum above the cap: a monitor 600 high leaves 520, so the height
    // becomes 560.
    size.height = std::min(size.height, std::max(monitor->height - 80.0, 560.0));
  }
  return size;
}

}  // namespace brimlet::settings
