#pragma once
// The organisation chart as it travels through the core and to the web UI: one snapshot of departments (members
// nested), users, job titles and job positions, bound to the main account through its sync row.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brimlet::orgchart::models {

struct OrgChartEmail {
  std::string address;
  std::optional<std::string> type;
  bool primary = false;
  bool operator==(const OrgChartEmail&) const = default;
};

struct OrgChartPhone {
  std::string type;
  std::string value;
  bool operator==(const OrgChartPhone&) const = default;
};

struct OrgChartJobPosition {
  std::optional<std::int64_t> id;
  std::string name;
  bool operator==(const OrgChartJobPosition&) const = default;
};

struct OrgChartIdName {
  std::int64_t id = 0;
  std::string name;
  bool operator==(const OrgChartIdName&) const = default;
};

struct OrgChartDepartmentMember {
  std::string user_id;
  std::int64_t position = 0;
  std::optional<std::int64_t> job_title_id;
  std::optional<std::int64_t> job_position_id;
  bool operator==(const OrgChartDepartmentMember&) const = default;
};

struct OrgChartDepartment {
  std::string id;
  std::optional<std::string> parent_id;  // none: a root
  std::string name;
  std::int64_t position = 0;
  std::optional<std::string> description;
  std::vector<OrgChartDepartmentMember> members;
  bool operator==(const OrgChartDepartment&) const = default;
};

struct OrgChartUser {
  std::string id;
  std::string account;
  std::string display_name;  // empty when none is known
  std::optional<std::string> given_name;
  std::optional<std::string> family_name;
  std::vector<OrgChartEmail> emails;
  std::vector<OrgChartPhone> phones;
  std::vector<OrgChartPhone> mobiles;
  std::optional<std::string> profile_photo_url;
  std::optional<OrgChartJobPosition> job_position;
  std::optional<std::string> ou;
  bool operator==(const OrgChartUser&) const = default;
};

struct OrgChartSnapshot {
  std::vector<OrgChartDepartment> departments;
  std::vector<OrgChartUser> users;
  std::vector<OrgChartIdName> job_titles;
  std::vector<OrgChartIdName> job_positions;
  std::vector<std::string> unspecified_user_ids;
  std::optional<std::string> etag;
  std::string synced_at;
};

struct SyncRow {
  std::string account_id;
  std::optional<std::string> etag;
  std::string synced_at;
};

// One row of `orgchart_users` as read.
struct UserRow {
  std::string id;
  std::string account;
  std::optional<std::string> display_name, given_name, family_name, profile_photo_url, ou;
  std::optional<std::int64_t> job_position_id;
  std::string emails_json, phones_json, mobiles_json;
};

// The web UI's JSON forms; member orders are fixed, absent optional members left out (a root's "parent_id" is
// null).
nlohmann::ordered_json to_json(const OrgChartEmail& email);
nlohmann::ordered_json to_json(const OrgChartPhone& phone);
nlohmann::ordered_json to_json(const OrgChartUser& user);
nlohmann::ordered_json to_json(const OrgChartDepartment& department);
nlohmann::ordered_json to_json(const OrgChartSnapshot& snapshot);

// The stored lists: compact JSON arrays of the objects above.
std::string encode_emails(const std::vector<OrgChartEmail>& emails);
std::string encode_phones(const std::vector<OrgChartPhone>& phones);
// Strict per element, tolerant per list: anything unreadable (not an array, a missing or mistyped member, a key
// given twice) is the empty list.
std::vector<OrgChartEmail> decode_emails(std::string_view text);
std::vector<OrgChartPhone> decode_phones(std::string_view text);

// A stored row as the chart user, its job position already looked up (none when the id names no position).
OrgChartUser user_from_row(UserRow row, std::optional<OrgChartJobPosition> job_position);

}  // namespace brimlet::orgchart::models
