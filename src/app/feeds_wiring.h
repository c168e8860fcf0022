#pragma once
// The calendar feeds in the running program: the manager joins the shared state, its timers stop with the final
// exit, and after start the feeds resume and follow the settings array whenever it may have changed.
#include <memory>

#include "app/app_state.h"

namespace brimlet::app {

// Before the state is placed: builds the manager and hands the final exit its timers.
void install_feeds(AppState& state);
// After the state is placed: the start-up pass, then the listener that reconciles on a "calendar" or "*" change.
void start_feeds(const std::shared_ptr<AppState>& state);

}  // namespace brimlet::app
