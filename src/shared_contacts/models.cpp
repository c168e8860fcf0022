/*
 * Turns shared-contact records into JSON for output and reads counts and list parameters back from
 * JSON. The to_json overloads build ordered objects, so keys come out in the order they are
 * assigned, and an absent optional leaves its key out instead of writing null. The readers go the
 * other way and return either a complete value or an error text, never a half-filled result.
 * counts_text and counts_from_text are the text forms of the same counts pair, and section_text
 * supplies the spellings that list_params_from_json matches against. Nothing here keeps state
 * between calls.
 */
#include "shared_contacts/models.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "json_input/json_input.h"

namespace brimlet::shared_contacts::models {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// An absent value writes no key at all, while a present but empty string is written as "". Readers
// of the output therefore have to treat a missing key as "no value".
void put_opt(ordered_json& out, const char* key, const std::optional<std::string>& value) {
  if (value) out[key] = *value;
}

}  // namespace

// Signed and unsigned integers both reach the default branch, so 5 and -5 are both named
// "integer". The names end up inside the error texts built further down.
const char* json_type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::string: return "string";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::number_float: return "floating point";
    default: return "integer";
  }
}

ordered_json to_json(const SharedContactListItem& item) {
  ordered_json out = ordered_json::object();
  out["id"] = item.id;
  put_opt(out, "display_name", item.display_name);
  put_opt(out, "primary_email", item.primary_email);
  put_opt(out, "primary_phone", item.primary_phone);
  put_opt(out, "organization", item.organization);
  put_opt(out, "avatar_url", item.avatar_url);
  out["favorite"] = item.favorite;
  out["ai"] = item.ai;
  out["recent"] = item.recent;
  out["deleted"] = item.deleted;
  return out;
}

ordered_json to_json(const SharedContactLite& lite) {
  ordered_json out = ordered_json::object();
  out["id"] = lite.id;
  put_opt(out, "display_name", lite.display_name);
  put_opt(out, "avatar_url", lite.avatar_url);
  return out;
}

// The emails, phones and categories keys are written even when their lists are empty, as []. The
// organization key appears only when the record has one, and an organization with no filled field
// still comes out as {}.
ordered_json to_json(const SharedContactDetail& detail) {
  ordered_json out = ordered_json::object();
  out["id"] = detail.id;
  put_opt(out, "display_name", detail.display_name);
  ordered_json emails = ordered_json::array();
  for (const auto& e : detail.emails) {
    ordered_json one = ordered_json::object();
    put_opt(one, "type", e.type);
    one["email"] = e.email;
    one["primary"] = e.primary;
    emails.push_back(std::move(one));
  }
  out["emails"] = std::move(emails);
  ordered_json phones = ordered_json::array();
  for (const auto& p : detail.phones) {
    ordered_json one = ordered_json::object();
    put_opt(one, "type", p.type);
    one["number"] = p.number;
    one["primary"] = p.primary;
    phones.push_back(std::move(one));
  }
  out["phones"] = std::move(phones);
  if (detail.organization) {
    ordered_json org = ordered_json::object();
    put_opt(org, "company", detail.organization->company);
    put_opt(org, "department", detail.organization->department);
    put_opt(org, "job_title", detail.organization->job_title);
    put_opt(org, "office", detail.organization->office);
    out["organization"] = std::move(org);
  }
  put_opt(out, "avatar_url", detail.avatar_url);
  out["favorite"] = detail.favorite;
  out["ai"] = detail.ai;
  out["recent"] = detail.recent;
  out["deleted"] = detail.deleted;
  ordered_json categories = ordered_json::array();
  for (const auto& c : detail.categories) {
    ordered_json one = ordered_json::object();
    one["id"] = c.id;
    put_opt(one, "name", c.name);
    put_opt(one, "color", c.color);
    categories.push_back(std::move(one));
  }
  out["categories"] = std::move(categories);
  // The stored text goes in as a JSON string, not as a nested object, so dumping escapes its
  // quotes and a reader has to parse it a second time.
  out["raw_json"] = detail.raw_json;
  return out;
}

ordered_json to_json(const SharedContactCounts& counts) {
  // A braced list whose elements all are pairs starting with a string becomes an object in
  // nlohmann. The order written here is the order of the stored text, for example
  // {"total":12,"ai":3,"favorite":2,"trash":1}.
  return ordered_json{{"total", counts.total}, {"ai", counts.ai}, {"favorite", counts.favorite}, {"trash", counts.trash}};
}

std::string counts_text(const SharedContactCounts& counts) { return to_json(counts).dump(); }

// Accepts the counts as an object or as a positional array. On failure the partly filled result is
// dropped and only the error text is returned.
std::expected<SharedContactCounts, std::string> counts_from_json(const json& value) {
  SharedContactCounts out;
  // The slot order has to match both the keys array below and the positions of the array form.
  // Reordering one without the others would put numbers into the wrong counters without any error.
  std::int64_t* slots[] = {&out.total, &out.ai, &out.favorite, &out.trash};
  if (value.is_object()) {
    static constexpr const char* keys[] = {"total", "ai", "favorite", "trash"};
    for (int i = 0; i < 4; ++i) {
      auto it = value.find(keys[i]);
      // A missing key keeps the 0 from the struct's initializer, so {"ai":3} reads as total 0, ai
      // 3, favorite 0, trash 0.
      if (it == value.end()) continue;
      auto n = json_input::signed_64(*it);
      if (!n) return std::unexpected(std::string("invalid type: ") + json_type_name(*it) + ", expected i64 for `" + keys[i] + "`");
      *slots[i] = *n;
    }
    return out;
  }
  if (value.is_array()) {
    // Only longer arrays are refused, which also keeps the index inside the four slots. A shorter
    // one fills from the front: [12, 3] gives total 12 and ai 3, and the remaining two stay 0.
    if (value.size() > 4) return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected 4 elements");
    for (std::size_t i = 0; i < value.size(); ++i) {
      auto n = json_input::signed_64(value[i]);
      if (!n) return std::unexpected(std::string("invalid type: ") + json_type_name(value[i]) + ", expected i64");
      *slots[i] = *n;
    }
    return out;
  }
  return std::unexpected(std::string("invalid type: ") + json_type_name(value) + ", expected struct SharedContactCounts");
}

// Repeated keys have to be caught while parsing, because the parsed object holds each key once and
// counts_from_json could no longer see the repetition.
std::expected<SharedContactCounts, std::string> counts_from_text(std::string_view text) {
  auto parsed = json_input::parse_unique_keys(text);
  if (!parsed) return std::unexpected(parsed.error());
  return counts_from_json(*parsed);
}

std::string_view section_text(SharedContactSection section) noexcept {
  switch (section) {
    case SharedContactSection::all: return "all";
    case SharedContactSection::ai_contacts: return "aiContacts";
    case SharedContactSection::my_favorites: return "myFavorites";
    case SharedContactSection::recycle_bin: return "recycleBin";
    case SharedContactSection::category: return "category";
  }
  // Reached only for a value outside the enumerators. A new section needs a case above as well as
  // an entry in the loop of list_params_from_json.
  return "all";
}

// Checks run in a fixed order and the first failure is the one reported: object shape, repeated
// keys, section, offset, limit, then the optional fields. repeated_keys comes from the caller,
// since a parsed object no longer shows that a key occurred twice.
std::expected<SharedContactListParams, std::string> list_params_from_json(const json& value,
                                                                         const std::vector<std::string>& repeated_keys) {
  if (!value.is_object()) return std::unexpected(std::string("invalid type: ") + json_type_name(value) + ", expected struct SharedContactListParams");
  static constexpr const char* known[] = {"section", "category_id", "search", "basic_search", "offset", "limit"};
  for (const auto& pointer : repeated_keys) {
    // Dropping the first character turns a pointer such as "/limit" into "limit". A nested one
    // such as "/x/limit" becomes "x/limit", matches no known name and is passed over, as is a
    // repeated key that this struct does not use.
    const std::string key = pointer.empty() ? pointer : pointer.substr(1);
    if (std::find(std::begin(known), std::end(known), key) != std::end(known))
      return std::unexpected("duplicate field `" + key + "`");
  }
  SharedContactListParams out;
  auto section = value.find("section");
  if (section == value.end()) return std::unexpected(std::string("missing field `section`"));
  if (!section->is_string()) return std::unexpected(std::string("invalid type: ") + json_type_name(*section) + ", expected a section for `section`");
  const auto& text = section->get_ref<const std::string&>();
  bool matched = false;
  // Comparing through section_text keeps the accepted spellings identical to the ones it returns.
  // The match is exact, so "aiContacts" is accepted and "aicontacts" is refused.
  for (auto s : {SharedContactSection::all, SharedContactSection::ai_contacts, SharedContactSection::my_favorites,
                 SharedContactSection::recycle_bin, SharedContactSection::category}) {
    if (section_text(s) == text) {
      out.section = s;
      matched = true;
    }
  }
  if (!matched)
    return std::unexpected("unknown variant `" + text +
                           "`, expected one of `all`, `aiContacts`, `myFavorites`, `recycleBin`, `category`");
  // Both numbers are required, unlike the optional fields below, so the zeros in the struct never
  // stand in for a missing key.
  for (const char* key : {"offset", "limit"}) {
    auto it = value.find(key);
    if (it == value.end()) return std::unexpected(std::string("missing field `") + key + "`");
    auto n = json_input::signed_64(*it);
    if (!n) return std::unexpected(std::string("invalid type: ") + json_type_name(*it) + ", expected i64 for `" + key + "`");
    (std::string_view(key) == "offset" ? out.offset : out.limit) = *n;
  }
  // For the three optional fields null means the same as a missing key, while a value of the wrong
  // type is an error. Nothing here ties category_id to the category section, so either can arrive
  // without the other.
  if (auto it = value.find("category_id"); it != value.end() && !it->is_null()) {
    auto n = json_input::signed_64(*it);
    if (!n) return std::unexpected(std::string("invalid type: ") + json_type_name(*it) + ", expected i64 for `category_id`");
    out.category_id = *n;
  }
  if (auto it = value.find("search"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(std::string("invalid type: ") + json_type_name(*it) + ", expected a string for `search`");
    out.search = it->get<std::string>();
  }
  if (auto it = value.find("basic_search"); it != value.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::unexpected(std::string("invalid type: ") + json_type_name(*it) + ", expected a boolean for `basic_search`");
    out.basic_search = it->get<bool>();
  }
  return out;
}

}  // namespace brimlet::shared_contacts::models
