#pragma once
// The window openers' services as a command body has them: its windows, and the settings store once the state
// is placed.
#include "app/app_state.h"
#include "commands/registry.h"
#include "desktop/child_window.h"

namespace brimlet::commands {

inline desktop::WindowHost window_host(const CallContext& call) {
  return desktop::WindowHost{call.app, call.state ? call.state->pool : nullptr};
}

}  // namespace brimlet::commands
