#pragma once
// The settings documents the plugins read when they are registered: "deep-link", "notifications" and "updater".
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet::manifest {

// The document under the plugin's name, or nothing for a plugin without one.
std::optional<nlohmann::json> plugin_settings(std::string_view plugin);

// The URL schemes whose links the desktop hands to the program ("brimlet", "mailto").
const std::vector<std::string>& deep_link_schemes();

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // "{{target}}" still in place
  std::string pubkey;                  // base64 of the minisign public-key file
  std::string install_mode;            // Windows only
};
const UpdaterSettings& updater_settings();

}  // namespace brimlet::manifest
