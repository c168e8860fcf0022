#include "mail/send_as/models.h"

#include <nlohmann/json.hpp>

namespace brimlet::mail::send_as {

nlohmann::ordered_json to_json(const SendAsAlias& alias) {
  nlohmann::ordered_json out;
  out["id"] = alias.id;
  out["name"] = alias.name;
  out["local_part"] = alias.local_part;
  return out;
}

nlohmann::ordered_json to_json(const SendAsListResult& list) {
  nlohmann::ordered_json aliases = nlohmann::ordered_json::array();
  for (const auto& a : list.aliases) aliases.push_back(to_json(a));
  nlohmann::ordered_json groups = nlohmann::ordered_json::array();
  for (const auto& g : list.group_mails) {
    nlohmann::ordered_json one;
    one["name"] = g.name;
    one["local_part"] = g.local_part;
    groups.push_back(std::move(one));
  }
  nlohmann::ordered_json out;
  out["aliases"] = std::move(aliases);
  out["group_mails"] = std::move(groups);
  return out;
}

nlohmann::ordered_json to_json(const GmailSendAsListResult& list) {
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const auto& e : list.entries) {
    nlohmann::ordered_json one;
    one["email"] = e.email;
    one["name"] = e.name;
    one["is_primary"] = e.is_primary;
    one["is_default"] = e.is_default;
    one["signature"] = e.signature;
    entries.push_back(std::move(one));
  }
  nlohmann::ordered_json out;
  out["entries"] = std::move(entries);
  return out;
}

}  // namespace brimlet::mail::send_as
