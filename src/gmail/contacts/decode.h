#pragma once
// Reading the People records from JSON. One table per record drives both readers: the body reader builds the
// records while the answer text is parsed (no JSON value in between) and refuses a known key repeated in one
// object; the value reader walks a value the caller parsed already. Both refuse a null list, a fraction or an
// out-of-range number for an integer, and a value of the wrong kind; unknown keys are skipped at any depth.
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "gmail/contacts/models.h"

namespace brimlet::gmail::contacts::decode {

template <typename T>
using Read = std::expected<T, std::string>;

// Body reader: the whole answer text is the record (only white space may follow it).
Read<models::ConnectionsResponse> connections_page(std::string_view body);
Read<std::vector<models::Person>> person_list(std::string_view body);  // a JSON array of persons
Read<models::Person> person_text(std::string_view body);
Read<models::ContactGroupsListResponse> groups_page(std::string_view body);
Read<models::BatchGetContactGroupsResponse> groups_batch(std::string_view body);
Read<models::ContactGroup> group(std::string_view body);

// Value reader.
Read<models::Person> person(const nlohmann::json& value);
Read<std::vector<models::Photo>> photos(const nlohmann::json& value);

}  // namespace brimlet::gmail::contacts::decode
