#pragma once
// The native print of a page: the paper settings (the page scaled to the paper's width, pages broken where they
// fall, nothing centred), the print and progress panels, and a sheet of the page's own window. Whether the user
// printed or cancelled, the window closes once the sheet ends: a print window has no other purpose.
#include <optional>
#include <string>

#include "platform/print_job.h"
#include "platform/webview.h"

namespace brimlet::native_print {

platform::PrintInfo print_settings();

// Main-thread work only. Without a web view, without a print operation for its page or off the main thread,
// nothing starts. With a window the print runs as its sheet; without one as a panel of the application.
// Whether the print started.
bool run_native_print(const platform::WebView* view, const std::optional<std::string>& window);

}  // namespace brimlet::native_print
