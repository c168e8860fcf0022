#pragma once
// Builds the one settings-sync orchestrator into the state and connects the callers that wait for it: the
// settings commands' hooks, the sync rounds' neighbours and the own-identity follow-ups.
#include "app/app_state.h"

namespace brimlet::app {

void install_settings_sync(AppState& state);

}  // namespace brimlet::app
