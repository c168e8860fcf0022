#pragma once
// Start-up overrides read from the environment: an unset and an empty variable both mean "use the built-in value".
#include <optional>
#include <string>

namespace brimlet::platform {

std::optional<std::string> env_value(const char* name);

}  // namespace brimlet::platform
