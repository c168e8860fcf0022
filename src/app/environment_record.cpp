/*
 * Filters the start arguments and holds one process-wide copy of them.
 */
#include "app/environment_record.h"

#include <mutex>

namespace brimlet::app {
namespace {

std::once_flag g_once;
std::vector<std::string> g_record;

}  // namespace

std::vector<std::string> without_autostart(std::span<const std::string> args) {
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < args.size(); ++i)
    if (i == 0 || args[i] != "--autostart") kept.push_back(args[i]);
  return kept;
}

void set_environment_record(std::vector<std::string> args) {
  // A later call leaves the record as it is, so references already handed out stay valid.
  std::call_once(g_once, [&] { g_record = std::move(args); });
}

// Empty until the record is set.
const std::vector<std::string>& environment_record() { return g_record; }

}  // namespace brimlet::app
