#include "platform/http/json_body.h"

#include <nlohmann/json.hpp>

namespace brimlet::platform::http {

JsonBody json_body(nlohmann::json value) {
  auto write = [](const nlohmann::json& v) -> std::expected<std::string, std::string> {
    try {
      return v.dump();
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  };
  return JsonBody(std::move(value), write);
}

}  // namespace brimlet::platform::http
