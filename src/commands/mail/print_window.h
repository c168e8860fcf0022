#pragma once
// Print windows: the web UI hands over the whole HTML to print; it waits under a fresh window label until that
// window's page takes it (once), and goes when the window goes or could not be built, so that nothing printed
// lingers in memory.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/child_window.h"
#include "error/ipc_error.h"
#include "platform/app_handle.h"

namespace brimlet::commands::mail {

// "print-" and a counter that starts at 0 in every run; labels are never reused within a run.
std::string next_print_window_label();
// At least "print-" and beginning with it.
bool is_print_window_label(std::string_view label);

void store_print_payload(std::string label, std::string html);
// The stored HTML, removed as it is taken; none when there is none.
std::optional<std::string> take_print_payload(std::string_view label);
void discard_print_payload(std::string_view label);

// Discards its label's HTML when dropped still holding it.
class PendingPrintPayload {
 public:
  explicit PendingPrintPayload(std::string label) : label_(std::move(label)) {}
  PendingPrintPayload(const PendingPrintPayload&) = delete;
  PendingPrintPayload& operator=(const PendingPrintPayload&) = delete;
  ~PendingPrintPayload();
  void release() noexcept { label_.reset(); }

 private:
  std::optional<std::string> label_;
};

// Stores the HTML and builds the window; INTERNAL with the window system's text when the build fails (the HTML
// is then gone).
asio::awaitable<std::expected<void, error::IpcError>> open_print_window(desktop::WindowHost host, std::string html,
                                                                        std::optional<std::string> title);

// Hands the print of the window's page to the main thread and answers without waiting for the user.
std::expected<void, error::IpcError> native_print_window(const platform::AppHandle& app, std::string label);

// Tests: a run's fresh start (counter 0, nothing stored).
void reset_print_windows_for_tests();

}  // namespace brimlet::commands::mail
