/*
 * Turns a description of a child window into the window system's options and builds it, or raises
 * one that is already open. Building first moves the texts and the page callback across, then sets
 * the frame, then adds the title bar and theme for an overlay window only. The build call comes
 * last because it takes the finished options, and its result is the caller's answer.
 */
#include "desktop/child_window.h"

#include "desktop/window_look.h"

namespace brimlet::desktop {

std::string encode_query_value(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The loop variable is unsigned, so both indices stay within 0 to 15: byte 0xEA picks 14 and
      // 10 and gives "%EA". A signed char would shift to a negative index.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

void center_on_main_window(const platform::AppHandle& app, platform::AppHandle::WindowOptions& options, double width,
                           double height) {
  options.width = width;
  options.height = height;
  auto main = app.outer_geometry("main");
  // A main window whose size is not known yet (never laid out) gives no frame to centre on.
  if (!main || !(main->scale_factor > 0) || !(main->width > 0) || !(main->height > 0)) {
    options.centered = true;
    return;
  }
  // Dividing by the scale brings the frame to the logical units of the child's size. A frame at x
  // 200, 2400 wide, at scale 2 puts a child 600 wide at 100 + (1200 - 600) * 0.5 = 400; a child
  // wider than the frame starts left of it.
  const double s = main->scale_factor;
  options.centered = false;
  options.x = main->x / s + (main->width / s - width) * 0.5;
  options.y = main->y / s + (main->height / s - height) * 0.5;
}

std::expected<void, std::string> bring_forward(platform::AppHandle app, std::string_view label) {
  (void)app.show_window(label);
  return app.focus_window(label);
}

asio::awaitable<std::expected<void, std::string>> build_child_window(WindowHost host, ChildWindow window) {
  platform::AppHandle::WindowOptions options;
  options.url = std::move(window.url);
  options.title = std::move(window.title);
  options.min_width = window.min_width;
  options.min_height = window.min_height;
  options.page_load = std::move(window.page_load);
  center_on_main_window(host.app, options, window.width, window.height);
  if (window.overlay) {
    window_look::apply_overlay_title_bar(options, window.overlay->x, window.overlay->y);
    auto theme = co_await window_look::saved_window_theme(host.pool);
    window_look::apply_window_theme(options, theme);
  }
  co_return host.app.build_window(window.label, std::move(options));
}

}  // namespace brimlet::desktop
