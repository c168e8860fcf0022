#pragma once
// The settings window: one window, brought forward when it is open, otherwise built in the user's language, look
// and remembered size over the main window.
#include <asio/awaitable.hpp>

#include "commands/registry.h"

namespace brimlet::commands {

asio::awaitable<Outcome> open_settings_window(CallContext call, Args args);

}  // namespace brimlet::commands
