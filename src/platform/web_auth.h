#pragma once
// The system web-authentication session: the OS shows the identity pages and ends on a redirect to the app's
// callback scheme. Linux has no such session, so the headless form fails honestly ("start_failed"); tests put a
// scripted session in its place. At most one session runs; a newer start cancels the older one. Sessions belong to
// the main thread: start and cancel them from main-thread work (AppHandle::run_on_main_thread).
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "error/ipc_error.h"

namespace brimlet::platform::web_auth {

using SessionResult = std::expected<std::string, error::IpcError>;  // the final redirect address
using Deliver = std::function<void(SessionResult)>;

// What plays the session. `start` answers false when it cannot show one; it calls `deliver` once at the end.
struct SessionDriver {
  std::function<bool(std::string_view url, std::string_view scheme, std::uint64_t id, Deliver deliver)> start;
  std::function<void(std::uint64_t id)> cancel;
};
void set_session_driver(SessionDriver driver);

// The "-" of a session that hangs on no app window.
inline constexpr std::string_view kNoAnchor = "-";

// Starts a session (replacing a running one, whose sign-in gets VALIDATION "error.auth.oauth_cancelled") and
// answers its number; `deliver` gets the result once, or never after cancel_if_active. `anchor` is the label of the
// app window the session belongs to (the browser of this desktop shows the pages on its own). Called off the main
// thread it starts nothing, delivers NETWORK "error.auth.oauth_callback_failed" ("not_main_thread") and answers 0.
std::uint64_t run_web_auth_session(std::string_view url, std::string_view scheme, std::string_view anchor,
                                   Deliver deliver);
void cancel_if_active(std::uint64_t id);
// Sessions that are running (tests: every exit leaves none).
std::size_t active_sessions();

}  // namespace brimlet::platform::web_auth
