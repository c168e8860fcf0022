#pragma once
// What the store reads back: the field items of a contact gathered from its data rows, the whole contact as the
// web UI receives it, an address book, and the answer of the lookup by e-mail address.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "caldav/row_push_status.h"
#include "contacts/fields.h"
#include "contacts/labels.h"

namespace brimlet::contacts::models {

using fields::Opt;

struct RawContactData {
  std::int64_t id = 0;
  std::string raw_contact_id;
  std::string mime_type;
  fields::DataColumns data;
};

struct NameField {
  Opt first_name, last_name, middle_name, prefix, suffix, nickname, phonetic_first, phonetic_last, phonetic_middle;
  std::int64_t id = 0;
};
struct PhoneField {
  std::string number;
  labels::PhoneLabel label{};
  Opt label_name;
  std::int64_t id = 0;
};
struct EmailField {
  std::string address;
  labels::EmailLabel label{};
  Opt label_name;
  std::int64_t id = 0;
};
struct AddressField {
  labels::EmailLabel label{};
  Opt label_name, formatted, street, city, region, postcode, country, pobox;
  std::int64_t id = 0;
};
struct OrganizationField {
  Opt company, department, title, office_location, yomi_company;
  std::int64_t id = 0;
};
struct ImField {
  std::string handle;
  labels::ImLabel label{};
  Opt label_name, protocol;
  std::int64_t id = 0;
};
struct EventDateField {
  std::string date;
  labels::EventDateLabel label{};
  Opt label_name;
  std::int64_t id = 0;
};
struct RelationField {
  std::string name;
  labels::RelationLabel label{};
  Opt label_name;
  std::int64_t id = 0;
};
struct WebsiteField {
  std::string url;
  labels::WebsiteLabel label{};
  Opt label_name;
  std::int64_t id = 0;
};
struct NoteField {
  std::string content;
  std::int64_t id = 0;
};
struct BusinessField {
  Opt account_name, customer_id, government_id;
  std::int64_t id = 0;
};

struct FieldCollector {
  std::optional<NameField> name;
  std::vector<PhoneField> phones;
  std::vector<EmailField> emails;
  std::vector<AddressField> addresses;
  std::optional<OrganizationField> organization;
  std::vector<ImField> im_addresses;
  std::vector<EventDateField> event_dates;
  std::vector<RelationField> relations;
  std::vector<WebsiteField> websites;
  std::vector<NoteField> notes;
  std::optional<BusinessField> business;

  void collect(const RawContactData& row);
};

struct ContactDetail {
  std::string id, address_book_id, account_id, uid;
  Opt server_id, etag, url, display_name, display_name_alt, sort_key, sort_key_alt, picture_url, photo_base64,
      photo_mime, file_as;
  bool starred = false;
  Opt categories;
  std::string created_at, updated_at;
  FieldCollector fields;
  bool dirty = false;  // serialised only as part of push_status
  caldav::RowPushStatus push_status;

  bool has_phone() const { return !fields.phones.empty(); }
  bool has_email() const { return !fields.emails.empty(); }
  std::vector<fields::ContactFieldInput> to_field_inputs() const;
};
nlohmann::ordered_json to_json(const ContactDetail& detail);

struct AddressBook {
  std::string id, account_id, name;
  Opt ctag;
  std::string url;
  bool is_sync = true, is_shared = false, is_default = false;
  Opt folder_type;
  std::string created_at, updated_at;
};
nlohmann::ordered_json to_json(const AddressBook& book);

struct ContactLite {
  std::string id;
  Opt display_name, picture_url, photo_base64, photo_mime;
};
nlohmann::ordered_json to_json(const ContactLite& lite);

}  // namespace brimlet::contacts::models
