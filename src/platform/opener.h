#pragma once
// Hands a URL or a file to the desktop's default application (/usr/bin/xdg-open, never looked up in the search
// path) without waiting for it. The target is one argument of the opener, never seen by a shell, and keeps its
// own bytes (file names need not be UTF-8).
#include <expected>
#include <filesystem>
#include <string>

namespace brimlet::platform {

inline constexpr const char* kDefaultOpener = "/usr/bin/xdg-open";

std::expected<void, std::string> spawn_opener(std::string target);

// Tests put a recorder here; the program keeps the default.
void set_opener_program(std::filesystem::path program);

}  // namespace brimlet::platform
