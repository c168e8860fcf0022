#include "platform/machine_id.h"

#include <cstdlib>
#include <fstream>

namespace brimlet::platform {
namespace {

std::optional<std::string> read_trimmed(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  auto begin = line.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return std::nullopt;
  auto end = line.find_last_not_of(" \t\r\n");
  return line.substr(begin, end - begin + 1);
}

}  // namespace

std::optional<std::string> machine_id() {
  if (const char* forced = std::getenv("BRIMLET_MACHINE_ID"); forced && *forced) return std::string(forced);
  if (auto id = read_trimmed("/etc/machine-id")) return id;
  return read_trimmed("/var/lib/dbus/machine-id");
}

}  // namespace brimlet::platform
