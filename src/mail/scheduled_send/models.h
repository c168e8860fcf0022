#pragma once
// The schedule-send service's records as the web UI and the service exchange them: one scheduled mail
// (`ScheduledEmail`) with its recipients, and the inputs of the create, update, list and search commands. Keys are
// the field names in snake_case in both directions; readers skip keys they do not know.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "mail/secure_mail/models.h"

namespace brimlet::mail::scheduled_send::models {

struct ScheduledRecipient {
  std::string email;  // absent: empty
  std::string name;   // absent: empty
  friend bool operator==(const ScheduledRecipient&, const ScheduledRecipient&) = default;
};

struct ScheduledEmail {
  std::string id;
  std::string subject;
  std::optional<std::string> snippet;
  std::optional<std::string> from_name;
  std::optional<std::string> from_email;
  std::vector<ScheduledRecipient> to_list;
  std::vector<ScheduledRecipient> cc_list;
  std::vector<ScheduledRecipient> bcc_list;
  std::string scheduled_time;  // the service's text, never parsed here
  std::string status;          // the service's word, never compared here
  friend bool operator==(const ScheduledEmail&, const ScheduledEmail&) = default;
};

struct CreateScheduledEmailInput {
  std::string scheduled_time;
  std::string eml_bytes;  // the whole message, byte for byte
  std::string eml_filename;
  std::optional<std::string> snippet;
  std::optional<std::vector<ScheduledRecipient>> bcc;
  std::optional<std::string> send_mode;
  std::optional<secure_mail::models::SecureMailOptions> secure_options;
};

struct UpdateScheduledEmailInput {
  std::optional<std::string> scheduled_time;
  std::optional<std::string> eml_bytes;
  std::optional<std::string> eml_filename;
  std::optional<std::string> status;
  std::optional<std::string> snippet;
  std::optional<std::vector<ScheduledRecipient>> bcc;
  bool empty() const noexcept {
    return !scheduled_time && !eml_bytes && !eml_filename && !status && !snippet && !bcc;
  }
};

struct ListParams {
  std::optional<std::int64_t> skip;
  std::optional<std::int64_t> limit;
  std::optional<std::string> order_by;
  std::optional<std::string> order_dir;
  std::optional<std::string> status;
  std::optional<std::string> sender_email;
};

struct SearchParams {
  std::optional<std::string> query;
  std::optional<std::int64_t> skip;
  std::optional<std::int64_t> limit;
};

std::expected<ScheduledRecipient, std::string> read_scheduled_recipient(const nlohmann::json& value);
std::expected<ScheduledEmail, std::string> read_scheduled_email(const nlohmann::json& value);
// A list of ScheduledEmail (a list answer's data).
std::expected<std::vector<ScheduledEmail>, std::string> read_scheduled_emails(const nlohmann::json& value);
// The lists of a ScheduledEmail: null is the empty list, an array its recipients, anything else an error.
std::expected<std::vector<ScheduledRecipient>, std::string> null_as_empty_vec(const nlohmann::json& value,
                                                                             const char* key);
std::expected<CreateScheduledEmailInput, std::string> read_create_input(const nlohmann::json& value);
std::expected<UpdateScheduledEmailInput, std::string> read_update_input(const nlohmann::json& value);
std::expected<ListParams, std::string> read_list_params(const nlohmann::json& value);
std::expected<SearchParams, std::string> read_search_params(const nlohmann::json& value);

// The web UI's form: all ten keys in declaration order, absent texts as null, lists as arrays.
nlohmann::ordered_json scheduled_email_json(const ScheduledEmail& email);
nlohmann::ordered_json scheduled_emails_json(const std::vector<ScheduledEmail>& emails);
// The "bcc" form field: a compact array of {"email","name"}.
std::string recipients_text(const std::vector<ScheduledRecipient>& recipients);

}  // namespace brimlet::mail::scheduled_send::models
