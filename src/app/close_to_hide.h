#pragma once
// Closing the main window hides it: the application keeps running (mail keeps syncing, reminders keep firing)
// and the window comes back through the dock, a second launch or a mailto: link.
#include <string_view>

#include "platform/app_handle.h"

namespace brimlet::app {

void attach_close_to_hide(const platform::AppHandle& app, std::string_view label);

}  // namespace brimlet::app
