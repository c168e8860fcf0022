#pragma once
// The mailbox's vacation reply as the web UI edits it, and its conversion to and from the mailbox service's
// record. `since` and `until` pass through as written; `set_vacation` refuses one that is no date or instant.
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>

namespace brimlet::mail::vacation::models {

struct VacationSettings {
  bool enabled = false;
  std::optional<std::string> since;
  std::optional<std::string> until;
  std::string subject;
  std::string message;
};

// The web UI's form: "enabled", "subject" and "message" required, "since" and "until" absent or null for none.
std::expected<VacationSettings, std::string> read_settings(const nlohmann::json& value);
nlohmann::ordered_json to_reply(const VacationSettings& settings);

// The eight-member body of a create or update.
std::string serialize_vacation_request(const VacationSettings& settings);
// An object of the service, known to have members; members of the wrong type read as empty.
VacationSettings from_server_record(const nlohmann::json& record);

}  // namespace brimlet::mail::vacation::models
