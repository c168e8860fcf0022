#pragma once
// Reading the organisation-chart answer: the lists may stand at the top level or under "data", several keys come
// under two names, ids come as strings or numbers, and an entry that cannot be read is dropped. Pure.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orgchart/models.h"

namespace brimlet::orgchart::client {

struct ParsedPayload {
  std::vector<models::OrgChartDepartment> departments;
  std::vector<models::OrgChartUser> users;
  std::vector<models::OrgChartIdName> job_titles;
  std::vector<models::OrgChartIdName> job_positions;
};

// A string (empty included) or an integer's decimal text.
std::optional<std::string> v_str(const nlohmann::json& value, std::string_view key);
// As v_str, but the empty string is none.
std::optional<std::string> v_opt_str(const nlohmann::json& value, std::string_view key);
// The first key holding a non-zero integer or a string that parses as one.
std::optional<std::int64_t> v_opt_job_id(const nlohmann::json& value, std::string_view first, std::string_view second);
std::vector<models::OrgChartPhone> parse_phone_array(const nlohmann::json* value);

// The payload value of an answer: its "data" when it is an object with that key, else the whole answer.
const nlohmann::json& payload_value(const nlohmann::json& answer);

// The payload value's four lists with every readable entry; `mismatch` receives why an outline was refused (the
// result is then empty).
ParsedPayload read_payload(const nlohmann::json& payload, std::string* mismatch);


}  // namespace brimlet::orgchart::client
