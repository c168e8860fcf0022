/*
 * Converts vacation settings between the web UI's JSON, the in-memory struct and the mailbox
 * service's record. Input from the UI is checked strictly and the first bad field ends the read
 * with an error text, while a record from the service is read leniently and falls back to
 * defaults. Both writers put out an absent date as an explicit null.
 */
#include "mail/vacation/models.h"

#include <nlohmann/json.hpp>

namespace brimlet::mail::vacation::models {
namespace {

std::expected<std::string, std::string> required_text(const nlohmann::json& value, const char* key) {
  auto it = value.find(key);
  if (it == value.end()) return std::unexpected(std::string("missing field `") + key + "`");
  if (!it->is_string()) return std::unexpected(std::string("invalid type for `") + key + "`: expected a string");
  return it->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> optional_text(const nlohmann::json& value, const char* key) {
  auto it = value.find(key);
  // Null counts as absent, so {"since": null} and {} both give no date, while {"since": 5} is an
  // error.
  if (it == value.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected(std::string("invalid type for `") + key + "`: expected a string");
  return std::optional<std::string>{it->get<std::string>()};
}

nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// Fields are checked in a fixed order and only the first problem is reported: with both "enabled"
// and "subject" missing, the caller hears about "enabled". An empty string passes as a subject or
// message, because only presence and type are tested.
std::expected<VacationSettings, std::string> read_settings(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected("invalid type: expected an object");
  VacationSettings out;
  auto enabled = value.find("enabled");
  if (enabled == value.end()) return std::unexpected("missing field `enabled`");
  if (!enabled->is_boolean()) return std::unexpected("invalid type for `enabled`: expected a boolean");
  out.enabled = enabled->get<bool>();
  auto since = optional_text(value, "since");
  if (!since) return std::unexpected(since.error());
  out.since = std::move(*since);
  auto until = optional_text(value, "until");
  if (!until) return std::unexpected(until.error());
  out.until = std::move(*until);
  auto subject = required_text(value, "subject");
  if (!subject) return std::unexpected(subject.error());
  out.subject = std::move(*subject);
  auto message = required_text(value, "message");
  if (!message) return std::unexpected(message.error());
  out.message = std::move(*message);
  return out;
}

nlohmann::ordered_json to_reply(const VacationSettings& settings) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["enabled"] = settings.enabled;
  out["since"] = text_or_null(settings.since);
  out["until"] = text_or_null(settings.until);
  out["subject"] = settings.subject;
  out["message"] = settings.message;
  return out;
}

std::string serialize_vacation_request(const VacationSettings& settings) {
  // The service reads the reply's subject and text under both names.
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  // An ordered_json keeps insertion order, so the members are sent in the order of these
  // assignments.
  body["enabled"] = settings.enabled;
  // Does not follow settings.enabled: a reply that is switched off still sends true here and false
  // under "enabled".
  body["ext_enabled"] = true;
  body["ext_message"] = settings.message;
  body["ext_subject"] = settings.subject;
  body["message"] = settings.message;
  body["since"] = text_or_null(settings.since);
  body["subject"] = settings.subject;
  body["until"] = text_or_null(settings.until);
  return body.dump();
}

VacationSettings from_server_record(const nlohmann::json& record) {
  VacationSettings out;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = record.find(key);
    // A number or null under a text key reads like a missing key: the dates become nullopt, and
    // the subject and message become "".
    if (it == record.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // Without a boolean here the struct's default stays, so the reply reads as disabled.
  if (auto enabled = record.find("enabled"); enabled != record.end() && enabled->is_boolean())
    out.enabled = enabled->get<bool>();
  out.since = text("since");
  out.until = text("until");
  out.subject = text("subject").value_or("");
  out.message = text("message").value_or("");
  return out;
}

}  // namespace brimlet::mail::vacation::models
