/*
 * Keeps one process-wide path, read from the /proc/self/exe link under a mutex, so later callers
 * get the first successful capture.
 */
#include "platform/installed_executable.h"

#include <mutex>

namespace brimlet::platform {
namespace {

std::mutex g_mutex;
std::filesystem::path g_installed;

std::filesystem::path running_image() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

}  // namespace

void remember_installed_executable() {
  std::lock_guard lock(g_mutex);
  // A failed read leaves the path empty, so a later call tries again.
  if (g_installed.empty()) g_installed = running_image();
}

std::filesystem::path installed_executable() {
  {
    std::lock_guard lock(g_mutex);
    if (!g_installed.empty()) return g_installed;
  }
  return running_image();
}

}  // namespace brimlet::platform
