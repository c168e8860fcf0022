#pragma once
// The options object of a dialog panel call from the page: none (absent or null) is the panel's defaults; anything
// but an object refuses the call.
#include <nlohmann/json.hpp>

#include <expected>
#include <string>

namespace brimlet::app {

inline std::expected<const nlohmann::json*, std::string> dialog_options(const nlohmann::json& args) {
  if (!args.is_object() || !args.contains("options") || args["options"].is_null()) return nullptr;
  const auto& options = args["options"];
  if (!options.is_object()) return std::unexpected(std::string("invalid args `options`: expected an object"));
  return &options;
}

}  // namespace brimlet::app
