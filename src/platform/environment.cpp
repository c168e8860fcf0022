/*
 * Copies an environment variable into an owned string, with unset and empty both giving nullopt.
 */
#include "platform/environment.h"

#include <cstdlib>

namespace brimlet::platform {

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace brimlet::platform
