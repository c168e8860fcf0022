#pragma once
// The one configured window, `main`: a template the setup hook builds the main window from, never opened by the
// framework itself. Sizes are logical pixels.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brimlet::manifest {

struct WindowDefinition {
  std::string_view label = "main";
  bool create = true;  // whether the framework opens it by itself at start
  std::string_view url = "index.html";
  std::string_view title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<double> x, y;
  bool drag_drop_enabled = true;  // the framework's own drop handler, as opposed to the page's
  bool resizable = true;
  bool maximizable = true, minimizable = true, closable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool center = false;
  bool fullscreen = false, maximized = false;
  bool zoom_hotkeys_enabled = false;
};

// The configuration's window definitions: exactly `main`.
std::span<const WindowDefinition> window_definitions();
// The definition under `label`, if any.
const WindowDefinition* find_window_definition(std::string_view label);

}  // namespace brimlet::manifest
