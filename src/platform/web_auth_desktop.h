#pragma once
// The web-authentication session of a Linux desktop: the sign-in address opens in the user's browser, and the
// session ends when the browser hands the landing page's redirect (a link of the callback scheme) to a new launch
// of the program, which passes it to the running instance. The scheme reaches the program through an XDG
// .desktop file of its own. A test policy plays the browser instead: it follows the address's redirects itself
// and delivers the Location of the callback scheme.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/web_auth.h"

namespace brimlet::platform::web_auth {

using Opener = std::function<std::expected<void, std::string>(std::string url)>;
// Called once a session has started with the scheme it waits for (registering the scheme's handler).
using OnStart = std::function<void(std::string_view scheme)>;

// The only sign-in addresses handed to the browser: https with a host, no blank or control character.
bool openable_sign_in_address(std::string_view url);

// The browser session: `open` shows the address (a failure to open, or an address that is not openable, is a failed start), the callback
// comes through deliver_callback. One session waits at a time; cancel forgets it.
SessionDriver browser_session_driver(Opener open, OnStart on_start = {});

// A link handed to the program (a later launch's argument): delivered to the waiting session when its scheme
// (ASCII case ignored) is the one that session waits for. False, and nothing delivered, otherwise.
bool deliver_callback(std::string_view link);

// The address's final redirect, read without following it into the callback scheme; a failure text otherwise.
using Follow = std::function<void(std::string url, std::string scheme, Deliver deliver)>;
SessionDriver follow_session_driver(Follow follow);

// The .desktop file that hands links of `scheme` to `program` ("<program> %u"), and the scheme's default in
// mimeapps.list (other lines kept). Answers the .desktop file's path.
std::expected<std::filesystem::path, std::string> register_scheme_handler(std::string_view scheme,
                                                                         const std::filesystem::path& program,
                                                                         const std::filesystem::path& applications_dir,
                                                                         const std::filesystem::path& mimeapps_file);

}  // namespace brimlet::platform::web_auth
