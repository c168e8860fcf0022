#pragma once
// One typed contact field, as every writer of contact data hands it over, and its one data row in
// raw_contacts_data: the kind text in `mime_type` and the values in data1 to data15.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace brimlet::contacts::fields {

using Opt = std::optional<std::string>;

struct Phone {
  std::string label;
  Opt label_name;
  std::string number;
};
struct Email {
  std::string label;
  Opt label_name;
  std::string address;
};
struct Name {
  Opt first_name, last_name, middle_name, prefix, suffix, nickname, phonetic_first, phonetic_last, phonetic_middle;
};
struct Organization {
  Opt company, department, title, office_location, yomi_company;
};
struct Address {
  std::string label;
  Opt label_name, formatted, street, city, region, postcode, country, pobox;
};
struct Im {
  std::string label;
  Opt label_name;
  std::string handle;
  Opt protocol;
};
struct EventDate {
  std::string label;
  Opt label_name;
  std::string date;
};
struct Relation {
  std::string label;
  Opt label_name;
  std::string name;
};
struct Website {
  std::string label;
  Opt label_name;
  std::string url;
};
struct Note {
  std::string content;
};
struct Business {
  Opt account_name, customer_id, government_id;
};

// The kinds in their declared order.
using ContactFieldInput =
    std::variant<Phone, Email, Name, Organization, Address, Im, EventDate, Relation, Website, Note, Business>;

// "phone", "email", "name", ...
std::string_view kind_text(const ContactFieldInput& field);

using DataColumns = std::array<Opt, 15>;
struct DataRow {
  std::string_view mime_type;
  DataColumns data;
};
DataRow to_data_columns(const ContactFieldInput& field);

// The IPC form: {"type": kind, every member of the kind in declared order, absent ones as null}.
nlohmann::ordered_json to_json(const ContactFieldInput& field);
// Reads the object form or the array form [kind, members in declared order...]; a missing "type", an unknown
// kind, a missing required member or a value of the wrong type is refused with a text naming it.
std::optional<ContactFieldInput> from_json(const nlohmann::json& value, std::string& error);

}  // namespace brimlet::contacts::fields
