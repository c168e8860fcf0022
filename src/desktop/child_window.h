#pragma once
// The child windows of the web UI (compose, viewers, print): each is known by its label, sits centred on the main
// window's frame (or, without one, where the window system centres it), and carries its page parameters in a
// query encoded byte by byte.
#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "db/pool.h"
#include "platform/app_handle.h"

namespace brimlet::desktop {

// What an opener needs: the windows, and the settings store for the language, theme and zoom (none before the
// store is open: the defaults then apply).
struct WindowHost {
  platform::AppHandle app;
  db::pool::PoolHandle pool;
};

// Every byte outside A-Z, a-z, 0-9, "-", ".", "_", "~" as "%" and two upper-case hex digits.
std::string encode_query_value(std::string_view value);

// Centres a window of this inner size (logical units) on the frame of the window labelled "main"; without that
// window, or when one of its reads fails, the window system centres it on the screen.
void center_on_main_window(const platform::AppHandle& app, platform::AppHandle::WindowOptions& options, double width,
                           double height);

// Brings an open window to the front: a failed show is ignored, a failed focus is the answer.
std::expected<void, std::string> bring_forward(platform::AppHandle app, std::string_view label);

struct ChildWindow {
  std::string label;
  std::string url;
  std::string title;
  double width = 0, height = 0;
  double min_width = 0, min_height = 0;
  // The overlay title bar with its buttons here, and the saved theme; none: a plain window.
  std::optional<platform::OverlayTitleBar> overlay;
  std::function<void(std::string_view event, std::string_view url)> page_load;
};

// Places, dresses and builds the window; the error is the window system's text. The saved zoom is the caller's
// to apply once the window exists.
asio::awaitable<std::expected<void, std::string>> build_child_window(WindowHost host, ChildWindow window);

}  // namespace brimlet::desktop
