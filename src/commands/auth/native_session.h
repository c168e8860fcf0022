#pragma once
// The Gmail sign-in's route through the system web-authentication session: the app windows stay inert while any
// such session runs, the session hangs on the app window in front, and the route ends (whatever its outcome) with
// the windows taking input again, that window focused, and one summary line.
#include <asio/awaitable.hpp>

#include <expected>
#include <string>

#include "error/ipc_error.h"
#include "platform/app_handle.h"
#include "rt/clock.h"

namespace brimlet::commands::auth {

// The token message text of the session's final redirect. `signin_started` is when the sign-in's route began, for
// the summary.
asio::awaitable<std::expected<std::string, error::IpcError>> run_native_session(platform::AppHandle app,
                                                                                std::string address, rt::Clock& clock,
                                                                                rt::Clock::time_point signin_started);

}  // namespace brimlet::commands::auth
