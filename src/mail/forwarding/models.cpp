#include "mail/forwarding/models.h"

#include <nlohmann/json.hpp>

namespace brimlet::mail::forwarding::models {
namespace {

std::string trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

std::expected<ForwardingSettings, std::string> read_settings(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected("invalid type: expected an object");
  ForwardingSettings out;
  auto enabled = value.find("enabled");
  if (enabled == value.end()) return std::unexpected("missing field `enabled`");
  if (!enabled->is_boolean()) return std::unexpected("invalid type for `enabled`: expected a boolean");
  out.enabled = enabled->get<bool>();
  auto emails = value.find("emails");
  if (emails == value.end()) return std::unexpected("missing field `emails`");
  if (!emails->is_array()) return std::unexpected("invalid type for `emails`: expected an array");
  for (const auto& email : *emails) {
    if (!email.is_string()) return std::unexpected("invalid type for an entry of `emails`: expected a string");
    out.emails.push_back(email.get<std::string>());
  }
  auto keep = value.find("keep_copy");
  if (keep == value.end()) return std::unexpected("missing field `keep_copy`");
  if (!keep->is_boolean()) return std::unexpected("invalid type for `keep_copy`: expected a boolean");
  out.keep_copy = keep->get<bool>();
  return out;
}

nlohmann::ordered_json to_reply(const ForwardingSettings& settings) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["enabled"] = settings.enabled;
  out["emails"] = settings.emails;
  out["keep_copy"] = settings.keep_copy;
  return out;
}

std::string serialize_forwarding_request(const ForwardingSettings& settings) {
  std::string joined;
  for (std::size_t i = 0; i < settings.emails.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += settings.emails[i];
  }
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["email"] = std::move(joined);
  body["enabled"] = settings.enabled;
  body["options"] = settings.keep_copy ? "keep" : "delete";
  return body.dump();
}

ForwardingSettings from_server_record(const nlohmann::json& record) {
  ForwardingSettings out;
  if (auto email = record.find("email"); email != record.end() && email->is_string()) {
    const auto& text = email->get_ref<const std::string&>();
    std::size_t start = 0;
    while (start <= text.size()) {
      auto end = text.find(',', start);
      if (end == std::string::npos) end = text.size();
      if (auto piece = trimmed(std::string_view(text).substr(start, end - start)); !piece.empty())
        out.emails.push_back(std::move(piece));
      start = end + 1;
    }
  }
  if (auto enabled = record.find("enabled"); enabled != record.end() && enabled->is_boolean())
    out.enabled = enabled->get<bool>();
  auto options = record.find("options");
  out.keep_copy = options == record.end() || !options->is_string() || options->get<std::string>() == "keep";
  return out;
}

}  // namespace brimlet::mail::forwarding::models
