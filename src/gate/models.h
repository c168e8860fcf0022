#pragma once
// The start-gate notice document and the decision drawn from it.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet::gate::models {

struct Period {
  std::optional<std::string> url, start, end, modified_at;
};
struct Maintenance {
  bool active = false;
  std::vector<std::string> scope;
  std::optional<std::map<std::string, std::string>> title;
  std::optional<Period> notice_period;
  std::optional<Period> blackout_period;
};
struct PlatformVersion {
  std::optional<std::string> min_version;
};
struct ForceUpdate {
  std::optional<std::string> url;
  std::optional<PlatformVersion> desktop_v2;
  std::optional<PlatformVersion> desktop;
};
struct NoticeJson {
  std::int64_t schema_version = 0;
  std::optional<std::string> published_at;
  std::optional<Maintenance> maintenance;
  std::optional<ForceUpdate> force_update;
};

// Unknown keys are ignored; a key given twice or a value of the wrong type makes the document unreadable.
std::expected<NoticeJson, std::string> parse_notice(std::string_view text);

struct GateDecision {
  enum class Kind { None, Notice, MaintenanceBlock, ForceUpdate };
  Kind kind = Kind::None;
  std::optional<std::string> url;
  std::optional<std::string> key;
  std::optional<std::map<std::string, std::string>> title;
};
std::string_view kind_name(GateDecision::Kind kind) noexcept;
nlohmann::ordered_json to_json(const GateDecision& decision);

}  // namespace brimlet::gate::models
