#pragma once
// The process-wide application handle, stored once by the setup hook. Code that was given no handle (background
// renewals, start-up work) uses it to tell the web UI; before the hook has run there is nobody to tell, and such
// code goes on without events.
#include <optional>

#include "platform/app_handle.h"

namespace brimlet::auth::biz_runtime {

// Stores the handle unless one is stored already; true when this call stored it.
bool set_app_handle(platform::AppHandle handle);
std::optional<platform::AppHandle> app_handle();

namespace testing {
void clear_app_handle();
}

}  // namespace brimlet::auth::biz_runtime
