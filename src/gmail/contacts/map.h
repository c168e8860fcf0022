#pragma once
// The two ways between a People person and a local contact: a person in the contact's shape (typed fields,
// display name, picture, marks), and the contact's fields as the person body sent to the People API, with the
// server-only subfields carried over from the server copy. Pure functions.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contacts/fields.h"
#include "gmail/contacts/models.h"

namespace brimlet::gmail::contacts::map {

using OptText = std::optional<std::string>;
using ::brimlet::contacts::fields::ContactFieldInput;

struct MappedContact {
  std::string uid;
  OptText etag;
  std::string url;
  OptText display_name, picture_url;
  std::vector<ContactFieldInput> fields;
  bool has_phone = false, has_email = false, deleted = false;
};

// Known People types per list, in order.
extern const std::vector<std::string_view> kEmailTypes;  // also addresses and messaging accounts
extern const std::vector<std::string_view> kPhoneTypes;
extern const std::vector<std::string_view> kUrlTypes;
extern const std::vector<std::string_view> kRelationTypes;
extern const std::vector<std::string_view> kEventTypes;

// Trimmed (Unicode white space); none when absent or blank.
OptText clean(const OptText& text);
// (label, label_name): "other" for no type, the lower-cased known type, else "custom" with the trimmed text.
std::pair<std::string, OptText> split_label(const OptText& type, std::span<const std::string_view> known);
OptText pick_picture_url_from(const std::vector<models::Photo>& photos);
// None for a blank resource name.
std::optional<MappedContact> map_person(const models::Person& person);

// The person body of a contact's fields; members only for non-empty lists. A contact without a name field is
// named by its display name, unless that is one of its own addresses (what a nameless contact is shown by).
nlohmann::json to_person(const std::vector<ContactFieldInput>& fields, const OptText& display_name = std::nullopt);
OptText type_from_label(std::string_view label, const OptText& label_name);
std::optional<nlohmann::json> parse_gdate(std::string_view text);
void copy_missing_keys(const nlohmann::json& server_entry, nlohmann::json& outgoing_entry,
                       std::span<const std::string_view> keys);
void merge_single_entry(const nlohmann::json& server, nlohmann::json& outgoing, std::string_view list,
                        std::span<const std::string_view> keys);
void merge_preserved_person_subfields(const nlohmann::json& server, nlohmann::json& outgoing);

}  // namespace brimlet::gmail::contacts::map
