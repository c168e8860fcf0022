/*
 * Holds three plugins' settings as JSON, built anew on each request, and gives typed access to two
 * of them. Both typed accessors read the same documents that plugin_settings hands out, so the
 * values cannot drift apart.
 */
#include "manifest/plugin_settings.h"

#include <nlohmann/json.hpp>

#include "manifest/build_settings.h"

namespace brimlet::manifest {
namespace {

nlohmann::json deep_link_document() { return {{"desktop", {{"schemes", {"brimlet", "mailto"}}}}}; }

nlohmann::json notifications_document() {
  return {{"windows", {{"toastActivatorClsid", "D5D0B9B8-E8E3-495B-8528-D881BB84A044"}}}};
}

nlohmann::json updater_document() {
  // The inner braces make a one-element array, which updater_settings needs to read a vector.
  return {{"endpoints", {std::string(build_settings::kUpdateFeedUrl)}},
          {"pubkey", std::string(build_settings::kUpdatePublicKey)},
          {"windows", {{"installMode", "passive"}}}};
}

}  // namespace

std::optional<nlohmann::json> plugin_settings(std::string_view plugin) {
  if (plugin == "deep-link") return deep_link_document();
  if (plugin == "notifications") return notifications_document();
  if (plugin == "updater") return updater_document();
  return std::nullopt;
}

const std::vector<std::string>& deep_link_schemes() {
  // Filled on the first call and kept, so the returned reference stays valid; get copies the
  // strings out before the temporary document goes.
  static const std::vector<std::string> schemes =
      deep_link_document()["desktop"]["schemes"].get<std::vector<std::string>>();
  return schemes;
}

const UpdaterSettings& updater_settings() {
  static const UpdaterSettings settings = [] {
    auto document = updater_document();
    return UpdaterSettings{document["endpoints"].get<std::vector<std::string>>(), document["pubkey"].get<std::string>(),
                           document["windows"]["installMode"].get<std::string>()};
  }();
  return settings;
}

}  // namespace brimlet::manifest
