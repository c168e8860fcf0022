#pragma once
// The verdict of the network-address check and the backend's answer it is drawn from.
#include <optional>
#include <string>
#include <string_view>

#include <expected>

namespace brimlet::ip_block::models {

enum class IpBlockVerdict { Blocked, NotBlocked, Unknown, Unresolvable };
// "blocked", "not_blocked", "unknown", "unresolvable": the JSON string and the word in log lines.
std::string_view verdict_name(IpBlockVerdict verdict) noexcept;

struct IpCheckResponse {
  bool allowed = false;
  std::optional<std::string> ip;
  std::optional<std::string> reason;
};
// "allowed" must be a boolean; "ip" and "reason" strings or null.
std::expected<IpCheckResponse, std::string> parse_ip_check(std::string_view body);

}  // namespace brimlet::ip_block::models
