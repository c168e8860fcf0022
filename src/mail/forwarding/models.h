#pragma once
// The mailbox's forwarding as the web UI edits it, and its conversion to and from the mailbox service's record
// ("email": the addresses in one comma-separated text, "enabled", "options": "keep" or "delete").
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace brimlet::mail::forwarding::models {

struct ForwardingSettings {
  bool enabled = false;
  std::vector<std::string> emails;
  bool keep_copy = false;
};

// The web UI's form, all three members required ("keep_copy" with its underscore); others ignored.
std::expected<ForwardingSettings, std::string> read_settings(const nlohmann::json& value);
nlohmann::ordered_json to_reply(const ForwardingSettings& settings);

// The create or update body: "email" joined with ", ", "enabled", "options".
std::string serialize_forwarding_request(const ForwardingSettings& settings);
// An object of the service, known to have members.
ForwardingSettings from_server_record(const nlohmann::json& record);

}  // namespace brimlet::mail::forwarding::models
