/*
 * Looks up members of contact JSON, passing absence from helper to helper as a null pointer that
 * ends as no value or false.
 */
#include "shared_contacts/contact_json.h"

#include <nlohmann/json.hpp>

namespace brimlet::shared_contacts::contact_json {

using nlohmann::json;

const json* member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> text(const json* value) {
  if (value && value->is_string()) return value->get<std::string>();
  return std::nullopt;
}

std::optional<std::string> first_entry_text(const json& contact, std::string_view array, std::string_view field) {
  const json* list = member(contact, array);
  if (!list || !list->is_array() || list->empty()) return std::nullopt;
  // Only the first element is tried: [{}, {"email":"a"}] gives no value for "email", although the
  // second element has one.
  return text(member(list->front(), field));
}

bool flag(const json& contact, std::string_view key) {
  const json* v = member(contact, key);
  return v && v->is_boolean() && v->get<bool>();
}

}  // namespace brimlet::shared_contacts::contact_json
