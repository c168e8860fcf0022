#pragma once
// Reading the backend's contact objects, where any member may be absent or of another type: such a member reads as
// no value, never as an error.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace brimlet::shared_contacts::contact_json {

// The member `key` when `value` is an object that has it.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key);
// The text of a string value.
std::optional<std::string> text(const nlohmann::json* value);
// `field` of the first element of the array `array`, when that element is an object and the value is text.
std::optional<std::string> first_entry_text(const nlohmann::json& contact, std::string_view array,
                                            std::string_view field);
// Set only when the member is the boolean true.
bool flag(const nlohmann::json& contact, std::string_view key);

}  // namespace brimlet::shared_contacts::contact_json
