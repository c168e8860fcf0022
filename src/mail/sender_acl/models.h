#pragma once
// One entry of the mailbox's sender lists (block and allow), as the mailbox service answers it and the web UI
// shows it. `type` names the list; the number passes through unread.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brimlet::mail::sender_acl::models {

struct SenderAclEntry {
  std::int64_t id = 0;
  std::string subject;
  std::int64_t type = 0;
};

nlohmann::ordered_json to_reply(const SenderAclEntry& entry);
// The add or update body: "subject", then "type".
std::string serialize_acl_request(std::string_view subject, std::int64_t type);

// A JSON integer within 64 signed bits, or a string of one: an optional sign, then digits only. Fractions (also
// 5.0), exponents, blanks and anything else are refused.
std::optional<std::int64_t> read_acl_integer(const nlohmann::json& value);

}  // namespace brimlet::mail::sender_acl::models
