#pragma once
// Informational backend events: one message event at info level with the tag "backend_source" and extra data.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brimlet::crash_reporting {

using Extras = std::vector<std::pair<std::string, nlohmann::json>>;

// Does nothing while the client is disabled or the user has not agreed; never fails.
void capture_backend_info(std::string_view source, std::string_view message, const Extras& extras);

}  // namespace brimlet::crash_reporting
