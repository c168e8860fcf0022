#pragma once
// Where this program is installed. An update renames the new build over that path while the old image runs, after
// which the kernel's link to the running image names a deleted file: whatever starts "the program" again (the
// relaunch, the next update) takes the path captured at start instead.
#include <filesystem>

namespace brimlet::platform {

// Captures the running image's path; the first capture stays (call it at start, before any update can run).
void remember_installed_executable();

// The captured path, or the running image's path when nothing was captured; empty when neither is known.
std::filesystem::path installed_executable();

}  // namespace brimlet::platform
