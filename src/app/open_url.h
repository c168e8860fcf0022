#pragma once
// Opens a URL with the desktop's default application without waiting for it.
#include <expected>
#include <string>
#include <string_view>

namespace brimlet::app {

// The URL is passed as one argument to the opener, never through a shell.
std::expected<void, std::string> open_url(std::string_view url);

}  // namespace brimlet::app
