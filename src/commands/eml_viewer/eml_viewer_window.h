#pragma once
// The .eml viewer window: one per file (any path form that resolves to the same file reaches the same window),
// opened only for a file the viewer's path rule lets through.
#include <asio/awaitable.hpp>

#include <expected>
#include <string>

#include "desktop/child_window.h"
#include "error/ipc_error.h"

namespace brimlet::commands::eml_viewer {

asio::awaitable<std::expected<void, error::IpcError>> open_eml_viewer_window(desktop::WindowHost host,
                                                                             std::string path);

}  // namespace brimlet::commands::eml_viewer
