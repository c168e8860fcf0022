#pragma once
// The relaunch after an update: a detached waiter process outlives this one, waits for it to end and then starts
// the program again; when the waiter cannot be started the framework's own restart is used.
#include <asio/awaitable.hpp>

#include "platform/app_handle.h"
#include "relaunch/waiter.h"

namespace brimlet::relaunch {

// The command `relaunch_app`.
asio::awaitable<void> relaunch_app(platform::AppHandle app);

}  // namespace brimlet::relaunch
