#pragma once
// The message and thread viewer windows: a label derived from what they show (so that asking again brings the
// open window forward instead of opening a second one), and the one builder every viewer window goes through.
#include <asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "desktop/child_window.h"
#include "error/ipc_error.h"

namespace brimlet::commands::message_viewer {

// "message-viewer-" and the id with each character outside [A-Za-z0-9-] as one "_".
std::string message_viewer_label(std::string_view message_id);
// "thread-viewer-" and 16 hex digits of SHA-256 over folder id, a zero byte, thread id.
std::string thread_viewer_label(std::string_view folder_id, std::string_view thread_id);
std::string message_viewer_url(std::string_view message_id);
std::string thread_viewer_url(std::string_view thread_id, std::string_view folder_id, std::string_view focus_id);

// Brings the window of that label forward, or builds a viewer window showing `url`. A refused focus or build is
// INTERNAL "error.internal.unknown" with the window system's text.
asio::awaitable<std::expected<void, error::IpcError>> open_viewer_window(desktop::WindowHost host, std::string label,
                                                                         std::string url);

}  // namespace brimlet::commands::message_viewer
