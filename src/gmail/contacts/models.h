#pragma once
// The People API v1 records as the system reads them: persons with their contact points and personal details,
// contact groups, and the pages the lists arrive in. Read only, never written back: outgoing bodies are built
// as JSON by the mapping.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brimlet::gmail::contacts::models {

using OptText = std::optional<std::string>;

struct FieldMetadata {
  bool primary = false;
};

struct Address {
  OptText formatted_value, type, street_address, city, region, postal_code, country, po_box;
};
struct EmailAddress {
  OptText value, type;
};
struct PhoneNumber {
  OptText value, type;
};
struct Url {
  OptText value, type;
};
struct ImClient {
  OptText username, protocol, type;
};

struct Nickname {
  OptText value;
  std::optional<FieldMetadata> metadata;
};
struct Relation {
  OptText person, type;
};
struct Biography {
  OptText value;
};
struct GDate {
  std::optional<std::int32_t> year;
  std::optional<std::uint32_t> month, day;
};
struct Birthday {
  std::optional<GDate> date;
  OptText text;
};
struct PersonEvent {
  std::optional<GDate> date;
  OptText type;
};
struct Photo {
  OptText url;
  bool is_default = false;  // "default"
  std::optional<FieldMetadata> metadata;
};

struct Name {
  OptText display_name, given_name, family_name, middle_name, honorific_prefix, honorific_suffix,
      phonetic_given_name, phonetic_family_name, phonetic_middle_name;
  std::optional<FieldMetadata> metadata;
};
struct Organization {
  OptText name, department, title, location;
};
struct PersonMetadata {
  bool deleted = false;
};

struct Person {
  std::string resource_name;
  OptText etag;
  std::optional<PersonMetadata> metadata;
  std::vector<Name> names;
  std::vector<EmailAddress> email_addresses;
  std::vector<PhoneNumber> phone_numbers;
  std::vector<Organization> organizations;
  std::vector<Address> addresses;
  std::vector<Biography> biographies;
  std::vector<Photo> photos;
  std::vector<Url> urls;
  std::vector<Birthday> birthdays;
  std::vector<PersonEvent> events;
  std::vector<Relation> relations;
  std::vector<ImClient> im_clients;
  std::vector<Nickname> nicknames;
};

struct ContactGroup {
  std::string resource_name;
  OptText name, formatted_name, group_type;
  std::int64_t member_count = 0;
  std::vector<std::string> member_resource_names;

  // A group the user made, as opposed to the server's own ("myContacts", "starred", ...).
  bool is_user_group() const noexcept { return group_type && *group_type == "USER_CONTACT_GROUP"; }
  // The trimmed name, else the trimmed formatted name, else none.
  OptText display_name() const;
};

struct ContactGroupsListResponse {
  std::vector<ContactGroup> contact_groups;
  OptText next_page_token;
};
struct ContactGroupResponse {
  OptText requested_resource_name;
  std::optional<ContactGroup> contact_group;
};
struct BatchGetContactGroupsResponse {
  std::vector<ContactGroupResponse> responses;
};
struct ConnectionsResponse {
  std::vector<Person> connections;
  OptText next_page_token, next_sync_token;
};

}  // namespace brimlet::gmail::contacts::models
