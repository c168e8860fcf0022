#pragma once
// The relaunch after an update: a detached waiter process outlives this one, waits for it to end and then starts
// the program again; when the waiter cannot be started the framework's own restart is used.
#include <asio/awaitable.hpp>

#include <functional>

#include "platform/app_handle.h"
#include "relaunch/waiter.h"

namespace brimlet::relaunch {

// The command `relaunch_app`. `answer` runs on the waiter's path once the exit is approved and before it is asked
// for, so that the caller's answer is handed to the transport ahead of the exit; the framework's restart does not
// answer.
asio::awaitable<void> relaunch_app(platform::AppHandle app, std::function<void()> answer = {});

}  // namespace brimlet::relaunch
