#pragma once
// Hands a URL or a file to the desktop's default application (xdg-open) without waiting for it. The target is
// one argument of the opener, never seen by a shell, and keeps its own bytes (file names need not be UTF-8).
#include <expected>
#include <string>

namespace brimlet::platform {

std::expected<void, std::string> spawn_opener(std::string target);

}  // namespace brimlet::platform
