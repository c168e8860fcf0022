#include "ip_block/models.h"

#include <nlohmann/json.hpp>

#include "json_input/parse_capped.h"

namespace brimlet::ip_block::models {

std::string_view verdict_name(IpBlockVerdict verdict) noexcept {
  switch (verdict) {
    case IpBlockVerdict::Blocked:
      return "blocked";
    case IpBlockVerdict::NotBlocked:
      return "not_blocked";
    case IpBlockVerdict::Unknown:
      return "unknown";
    case IpBlockVerdict::Unresolvable:
      return "unresolvable";
  }
  return "unknown";
}

std::expected<IpCheckResponse, std::string> parse_ip_check(std::string_view body) {
  nlohmann::json doc;
  try {
    doc = json_input::parse_capped(body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!doc.is_object()) return std::unexpected("expected an object");
  auto allowed = doc.find("allowed");
  if (allowed == doc.end()) return std::unexpected("missing field `allowed`");
  if (!allowed->is_boolean()) return std::unexpected("invalid type for `allowed`, expected a boolean");
  IpCheckResponse out;
  out.allowed = allowed->get<bool>();
  for (auto [key, slot] : {std::pair{"ip", &out.ip}, std::pair{"reason", &out.reason}}) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return std::unexpected(std::string("invalid type for `") + key + "`, expected a string");
    *slot = it->get<std::string>();
  }
  return out;
}

}  // namespace brimlet::ip_block::models
