#pragma once
// Opens a URL with the desktop's default application without waiting for it.
#include <expected>
#include <string>
#include <string_view>

namespace brimlet::app {

// The URL is passed as one argument to the opener, never through a shell.
std::expected<void, std::string> open_url(std::string_view url);

// open_url, except that with BRIMLET_OPEN_URL_LOG set the URL is appended to that file as one line instead
// (tests of a running instance see what it would have opened).
std::expected<void, std::string> open_url_or_record(std::string_view url);

}  // namespace brimlet::app
