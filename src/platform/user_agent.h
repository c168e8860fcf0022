#pragma once
// The one User-Agent text of every HTTP client of the program: the backend client and the dedicated clients
// (discovery, sign-in, calendars, ...) all send it.
#include <string>
#include <string_view>

namespace brimlet::platform::user_agent {

// Built on the first call from the operating system's name, version and architecture; the same text for the
// life of the process.
const std::string& user_agent();

// Keeps the printable ASCII characters other than "(", ")" and ";", trims blanks at both ends, and gives
// "unknown" when nothing is left: OS texts must not break the product comment they are written into.
std::string sanitize(std::string_view text);

// "Brimlet/<app version> (<os name> <os version>; <arch>) DesktopV2 <library token>", name and version
// sanitized. Split from user_agent() so that the text can be checked for any input.
std::string compose(std::string_view app_version, std::string_view os_name, std::string_view os_version,
                    std::string_view arch, std::string_view library_token);

}  // namespace brimlet::platform::user_agent
