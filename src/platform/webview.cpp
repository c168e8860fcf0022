#include "platform/webview.h"

#include "logging/log.h"
#include "platform/dialogs.h"

namespace brimlet::platform {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::platform::webview";

}  // namespace

PrintInfo shared_print_info() { return PrintInfo{}; }

PrintOperation::PrintOperation(AppHandle app, std::string window, PrintInfo info) : app_(std::move(app)) {
  job_.window = std::move(window);
  job_.info = info;
}

bool PrintOperation::choose() {
  DialogRequest panel{"Print", job_.window, {"Print", "Cancel"}};
  job_.printed = job_.shows_print_panel ? show_dialog(panel) == 0 : true;
  app_.record_print_job(job_);
  return job_.printed;
}

bool PrintOperation::run_as_sheet(std::string_view window, std::function<void(bool printed)> ended) {
  job_.as_sheet = true;
  job_.window = std::string(window);
  const bool printed = choose();
  // The sheet ends through the main thread's queue, after this work item, as a real sheet does (at once on a
  // handle without a main loop).
  auto posted = app_.run_on_main_thread([ended = std::move(ended), printed] {
    if (ended) ended(printed);
  });
  if (!posted) logging::warn(kTarget, "[print] sheet end not delivered: {}", posted.error());
  return true;
}

bool PrintOperation::run_modal() {
  job_.as_sheet = false;
  return choose();
}

std::optional<PrintOperation> WebView::print_operation(const PrintInfo& info) const {
  if (app_.failure_of(WindowOperation::print)) return std::nullopt;
  return PrintOperation(app_, label_, info);
}

}  // namespace brimlet::platform
