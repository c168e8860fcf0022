/*
 * Builds a print operation for a web view's page from settings derived from the shared print info,
 * then runs it as a sheet of a named window or, without a name, as a modal panel. Only the sheet
 * path has a completion callback, so only there is a window closed afterwards.
 */
#include "native_print/native_print.h"

#include "logging/log.h"

namespace brimlet::native_print {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::native_print";

// Ends every sheet the same way: the print window goes, printed or cancelled.
void print_operation_did_run(platform::AppHandle app, const std::string& window, bool printed) {
  logging::debug(kTarget, "[native_print_window] sheet ended label={} printed={}", window, printed);
  if (auto closed = app.close_window(window); !closed)
    logging::warn(kTarget, "[native_print_window] closing after the print failed label={}: {}", window,
                  closed.error());
}

}  // namespace

platform::PrintInfo print_settings() {
  platform::PrintInfo info = platform::shared_print_info();
  info.horizontal = platform::Pagination::fit;
  info.vertical = platform::Pagination::automatic;
  info.horizontally_centered = false;
  info.vertically_centered = false;
  return info;
}

bool run_native_print(const platform::WebView* view, const std::optional<std::string>& window) {
  if (view == nullptr) return false;
  auto operation = view->print_operation(print_settings());
  if (!operation) return false;
  operation->set_shows_print_panel(true);
  operation->set_shows_progress_panel(true);
  if (!platform::AppHandle::on_main_thread()) return false;
  if (!window) return operation->run_modal();
  platform::AppHandle app = view->app();
  // The callback may run after this function has returned, so it holds its own copies of the
  // application handle and the label instead of referring to the view or the parameter.
  return operation->run_as_sheet(*window, [app, label = *window](bool printed) {
    print_operation_did_run(app, label, printed);
  });
}

}  // namespace brimlet::native_print
