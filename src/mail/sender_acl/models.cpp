#include "mail/sender_acl/models.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <limits>

#include "json_input/json_input.h"

namespace brimlet::mail::sender_acl::models {

nlohmann::ordered_json to_reply(const SenderAclEntry& entry) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = entry.id;
  out["subject"] = entry.subject;
  out["type"] = entry.type;
  return out;
}

std::string serialize_acl_request(std::string_view subject, std::int64_t type) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["subject"] = std::string(subject);
  body["type"] = type;
  return body.dump();
}

std::optional<std::int64_t> read_acl_integer(const nlohmann::json& value) {
  if (value.is_number()) return json_input::signed_64(value);
  if (!value.is_string()) return std::nullopt;
  std::string_view text = value.get_ref<const std::string&>();
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  // Read as the magnitude's negative so that the most negative value fits.
  std::int64_t out = 0;
  for (char c : text) {
    const int digit = c - '0';
    if (out < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
    out = out * 10 - digit;
  }
  if (negative) return out;
  if (out == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return -out;
}

}  // namespace brimlet::mail::sender_acl::models
