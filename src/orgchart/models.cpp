/*
 * Builds the web UI's JSON from the chart and converts the contact lists to and from their stored
 * text. The snapshot form is assembled from the department and user forms, and the user form from
 * the e-mail and phone forms. The encoders dump those same e-mail and phone forms and the decoders
 * read them back, so a key renamed on one side must change on the other, and rows already stored
 * must still decode. Output order is the order of the assignments, because ordered_json keeps
 * insertion order. A database row becomes a user in user_from_row, which runs the decoders.
 */
#include "orgchart/models.h"

#include <nlohmann/json.hpp>

#include "json_input/json_input.h"

namespace brimlet::orgchart::models {

// An address "a" without a type gives {"address":"a","primary":false}; "primary" is written even
// when false because decode_emails requires it.
nlohmann::ordered_json to_json(const OrgChartEmail& email) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["address"] = email.address;
  if (email.type) out["type"] = *email.type;
  out["primary"] = email.primary;
  return out;
}

nlohmann::ordered_json to_json(const OrgChartPhone& phone) {
  // The library turns a braced list of pairs that start with a string into an object, not an
  // array. Both members are written even when empty, as decode_phones demands both.
  return nlohmann::ordered_json{{"type", phone.type}, {"value", phone.value}};
}

namespace {

// The item's type selects the to_json overload. Starting from array() makes an empty vector come
// out as [] and not as null.
template <typename T>
nlohmann::ordered_json orgchart_array(const std::vector<T>& items) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

nlohmann::ordered_json orgchart_id_name(const OrgChartIdName& entry) {
  return nlohmann::ordered_json{{"id", entry.id}, {"name", entry.name}};
}

nlohmann::ordered_json orgchart_member_json(const OrgChartDepartmentMember& member) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["user_id"] = member.user_id;
  out["position"] = member.position;
  if (member.job_title_id) out["job_title_id"] = *member.job_title_id;
  if (member.job_position_id) out["job_position_id"] = *member.job_position_id;
  return out;
}

}  // namespace

nlohmann::ordered_json to_json(const OrgChartUser& user) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = user.id;
  out["account"] = user.account;
  out["display_name"] = user.display_name;
  if (user.given_name) out["given_name"] = *user.given_name;
  if (user.family_name) out["family_name"] = *user.family_name;
  out["emails"] = orgchart_array(user.emails);
  out["phones"] = orgchart_array(user.phones);
  out["mobiles"] = orgchart_array(user.mobiles);
  if (user.profile_photo_url) out["profile_photo_url"] = *user.profile_photo_url;
  // Three forms are possible: no "job_position" at all, {"name":"x"} for a position without an id,
  // and {"id":3,"name":"x"} with one.
  if (user.job_position) {
    nlohmann::ordered_json position = nlohmann::ordered_json::object();
    if (user.job_position->id) position["id"] = *user.job_position->id;
    position["name"] = user.job_position->name;
    out["job_position"] = std::move(position);
  }
  if (user.ou) out["ou"] = *user.ou;
  return out;
}

nlohmann::ordered_json to_json(const OrgChartDepartment& department) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = department.id;
  // Both arms must have the same type, and a default-constructed ordered_json is null, so a root
  // keeps the key with a null value.
  out["parent_id"] = department.parent_id ? nlohmann::ordered_json(*department.parent_id) : nlohmann::ordered_json();
  out["name"] = department.name;
  out["position"] = department.position;
  if (department.description) out["description"] = *department.description;
  // Filled by hand because members have no to_json overload for orgchart_array to call.
  nlohmann::ordered_json members = nlohmann::ordered_json::array();
  for (const auto& member : department.members) members.push_back(orgchart_member_json(member));
  out["members"] = std::move(members);
  return out;
}

// The five lists are present even when empty; only "etag" can be missing.
nlohmann::ordered_json to_json(const OrgChartSnapshot& snapshot) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["departments"] = orgchart_array(snapshot.departments);
  out["users"] = orgchart_array(snapshot.users);
  nlohmann::ordered_json titles = nlohmann::ordered_json::array();
  for (const auto& t : snapshot.job_titles) titles.push_back(orgchart_id_name(t));
  out["job_titles"] = std::move(titles);
  nlohmann::ordered_json positions = nlohmann::ordered_json::array();
  for (const auto& p : snapshot.job_positions) positions.push_back(orgchart_id_name(p));
  out["job_positions"] = std::move(positions);
  out["unspecified_user_ids"] = snapshot.unspecified_user_ids;
  if (snapshot.etag) out["etag"] = *snapshot.etag;
  out["synced_at"] = snapshot.synced_at;
  return out;
}

// No e-mails are stored as "[]", which decodes to an empty list again. The strings must be valid
// UTF-8, since dump() throws on other bytes.
std::string encode_emails(const std::vector<OrgChartEmail>& emails) { return orgchart_array(emails).dump(); }
std::string encode_phones(const std::vector<OrgChartPhone>& phones) { return orgchart_array(phones).dump(); }

// One bad element empties the whole list: [{"address":"a","primary":true},{"address":"b"}] gives
// no entries, because the second lacks "primary". Unknown extra keys are ignored.
std::vector<OrgChartEmail> decode_emails(std::string_view text) {
  auto parsed = json_input::parse_unique_keys(text);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<OrgChartEmail> out;
  for (const auto& element : *parsed) {
    if (!element.is_object()) return {};
    auto address = element.find("address");
    auto primary = element.find("primary");
    if (address == element.end() || !address->is_string() || primary == element.end() || !primary->is_boolean())
      return {};
    OrgChartEmail email{address->get<std::string>(), std::nullopt, primary->get<bool>()};
    // A missing type and a null type both mean none, while a type that is a number rejects the
    // list.
    if (auto type = element.find("type"); type != element.end() && !type->is_null()) {
      if (!type->is_string()) return {};
      email.type = type->get<std::string>();
    }
    out.push_back(std::move(email));
  }
  return out;
}

// Reads both phones and mobiles. Unlike the e-mail's, the type is required here, so a null type
// rejects the list.
std::vector<OrgChartPhone> decode_phones(std::string_view text) {
  auto parsed = json_input::parse_unique_keys(text);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<OrgChartPhone> out;
  for (const auto& element : *parsed) {
    if (!element.is_object()) return {};
    auto type = element.find("type");
    auto value = element.find("value");
    if (type == element.end() || !type->is_string() || value == element.end() || !value->is_string()) return {};
    out.push_back({type->get<std::string>(), value->get<std::string>()});
  }
  return out;
}

// Takes the row by value so that its strings can be moved out. A contact list that cannot be
// decoded leaves the user without those entries and does not fail the conversion.
OrgChartUser user_from_row(UserRow row, std::optional<OrgChartJobPosition> job_position) {
  OrgChartUser user;
  user.id = std::move(row.id);
  user.account = std::move(row.account);
  // NULL and empty names both end as an empty string, the form OrgChartUser uses for an unknown
  // name.
  user.display_name = row.display_name.value_or("");
  user.given_name = std::move(row.given_name);
  user.family_name = std::move(row.family_name);
  user.emails = decode_emails(row.emails_json);
  user.phones = decode_phones(row.phones_json);
  user.mobiles = decode_phones(row.mobiles_json);
  user.profile_photo_url = std::move(row.profile_photo_url);
  // A position passed for a row without a position id is dropped, so the row's id decides whether
  // the user can have one.
  if (row.job_position_id) user.job_position = std::move(job_position);
  user.ou = std::move(row.ou);
  return user;
}

}  // namespace brimlet::orgchart::models
