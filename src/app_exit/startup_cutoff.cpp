/*
 * Formats times as UTC text and holds the first start-up time it is given, under a mutex, for the
 * rest of the run.
 */
#include "app_exit/startup_cutoff.h"

#include <mutex>

#include "config/rfc3339.h"

namespace brimlet::app_exit {
namespace {

std::mutex g_mutex;
std::optional<std::string> g_cutoff;

}  // namespace

std::string rfc3339_utc(std::chrono::system_clock::time_point when) {
  // Three fixed fraction digits keep the stamps made here equally wide, so comparing them as text
  // follows time order.
  return config::rfc3339::format_utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(when), /*z=*/true, 3);
}

std::string set_startup_cutoff(std::string value) {
  std::lock_guard lock(g_mutex);
  if (!g_cutoff) g_cutoff = std::move(value);
  return *g_cutoff;
}

std::optional<std::string> startup_cutoff() {
  std::lock_guard lock(g_mutex);
  return g_cutoff;
}

}  // namespace brimlet::app_exit
