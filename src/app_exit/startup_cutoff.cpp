#include "app_exit/startup_cutoff.h"

#include <fmt/chrono.h>
#include <fmt/core.h>

#include <ctime>
#include <mutex>

namespace brimlet::app_exit {
namespace {

std::mutex g_mutex;
std::optional<std::string> g_cutoff;

}  // namespace

std::string rfc3339_utc(std::chrono::system_clock::time_point when) {
  auto seconds = std::chrono::floor<std::chrono::seconds>(when);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(when - seconds).count();
  std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", utc, millis);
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
