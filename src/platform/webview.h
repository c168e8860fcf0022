#pragma once
// A window's web view as main-thread work meets it, headless: it can be asked for a print operation of its page.
// The operation records its job with the application handle; the print panel answers by the dialog policy
// (BRIMLET_DIALOG_POLICY, buttons "Print" and "Cancel"; by default it cancels).
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app_handle.h"
#include "platform/print_job.h"

namespace brimlet::platform {

// The application's default paper settings; each caller changes its own copy.
PrintInfo shared_print_info();

class PrintOperation {
 public:
  PrintOperation(AppHandle app, std::string window, PrintInfo info);
  void set_shows_print_panel(bool shows) { job_.shows_print_panel = shows; }
  void set_shows_progress_panel(bool shows) { job_.shows_progress_panel = shows; }
  // Runs as a sheet of the window: answers at once whether it started; `ended` hears later, on the main thread,
  // whether the user printed.
  bool run_as_sheet(std::string_view window, std::function<void(bool printed)> ended);
  // Runs as a panel of the application and answers whether the user printed.
  bool run_modal();

 private:
  bool choose();
  AppHandle app_;
  PrintJob job_;
};

class WebView {
 public:
  WebView(AppHandle app, std::string label) : app_(std::move(app)), label_(std::move(label)) {}
  const std::string& label() const noexcept { return label_; }
  const AppHandle& app() const noexcept { return app_; }
  // None when the page cannot be printed (tests: WindowOperation::print fails).
  std::optional<PrintOperation> print_operation(const PrintInfo& info) const;

 private:
  AppHandle app_;
  std::string label_;
};

}  // namespace brimlet::platform
