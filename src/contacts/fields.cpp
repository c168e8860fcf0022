#include "contacts/fields.h"

#include <nlohmann/json.hpp>

#include <cstddef>

#include "contacts/labels.h"

namespace brimlet::contacts::fields {
namespace {

constexpr std::array<std::string_view, 11> kKinds{"phone", "email", "name", "organization", "address", "im",
                                                  "event_date", "relation", "website", "note", "business"};

// Calls visit(key, member) for every member of the kind in declared order. Members are std::string (required)
// or Opt.
template <typename F>
void members(Phone& f, F&& visit) {
  visit("label", f.label), visit("label_name", f.label_name), visit("number", f.number);
}
template <typename F>
void members(Email& f, F&& visit) {
  visit("label", f.label), visit("label_name", f.label_name), visit("address", f.address);
}
template <typename F>
void members(Name& f, F&& visit) {
  visit("first_name", f.first_name), visit("last_name", f.last_name), visit("middle_name", f.middle_name);
  visit("prefix", f.prefix), visit("suffix", f.suffix), visit("nickname", f.nickname);
  visit("phonetic_first", f.phonetic_first), visit("phonetic_last", f.phonetic_last);
  visit("phonetic_middle", f.phonetic_middle);
}
template <typename F>
void members(Organization& f, F&& visit) {
  visit("company", f.company), visit("department", f.department), visit("title", f.title);
  visit("office_location", f.office_location), visit("yomi_company", f.yomi_company);
}
template <typename F>
void members(Address& f, F&& visit) {
  visit("label", f.label), visit("label_name", f.label_name), visit("formatted", f.formatted);
  visit("street", f.street), visit("city", f.city), visit("region", f.region), visit("postcode", f.postcode);
  visit("country", f.country), visit("pobox", f.pobox);
}
template <typename F>
void members(Im& f, F&& visit) {
  visit("label", f.label), visit("label_name", f.label_name), visit("handle", f.handle);
  visit("protocol", f.protocol);
}
template <typename F>
void members(EventDate& f, F&& visit) {
  visit("label", f.label), visit("label_name", f.label_name), visit("date", f.date);
}
template <typename F>
void members(Relation& f, F&& visit) {
  visit("label", f.label), visit("label_name", f.label_name), visit("name", f.name);
}
template <typename F>
void members(Website& f, F&& visit) {
  visit("label", f.label), visit("label_name", f.label_name), visit("url", f.url);
}
template <typename F>
void members(Note& f, F&& visit) {
  visit("content", f.content);
}
template <typename F>
void members(Business& f, F&& visit) {
  visit("account_name", f.account_name), visit("customer_id", f.customer_id);
  visit("government_id", f.government_id);
}

template <std::size_t I = 0>
std::optional<ContactFieldInput> make_kind(std::size_t index) {
  if constexpr (I < std::variant_size_v<ContactFieldInput>) {
    if (index == I) return ContactFieldInput{std::in_place_index<I>};
    return make_kind<I + 1>(index);
  } else {
    return std::nullopt;
  }
}

// Reads member `key` from `source` (the object's member or the array's element; nullptr when missing).
struct MemberReader {
  std::string& error;
  const nlohmann::json* source = nullptr;
  bool ok = true;

  bool read(std::string_view key, const nlohmann::json* value, std::string& out) {
    if (value == nullptr || value->is_null()) {
      error = "missing field `" + std::string(key) + "`";
      return false;
    }
    if (!value->is_string()) {
      error = "invalid type for `" + std::string(key) + "`: expected a string";
      return false;
    }
    out = value->get<std::string>();
    return true;
  }
  bool read(std::string_view key, const nlohmann::json* value, Opt& out) {
    if (value == nullptr || value->is_null()) return true;
    if (!value->is_string()) {
      error = "invalid type for `" + std::string(key) + "`: expected a string or null";
      return false;
    }
    out = value->get<std::string>();
    return true;
  }
};

void put_member(nlohmann::ordered_json& out, std::string_view key, const std::string& value) {
  out[std::string(key)] = value;
}
void put_member(nlohmann::ordered_json& out, std::string_view key, const Opt& value) {
  if (value) {
    out[std::string(key)] = *value;
  } else {
    out[std::string(key)] = nullptr;
  }
}

}  // namespace

std::string_view kind_text(const ContactFieldInput& field) { return kKinds[field.index()]; }

DataRow to_data_columns(const ContactFieldInput& field) {
  DataRow row{kind_text(field), {}};
  auto& d = row.data;
  auto text = [](std::string_view v) { return Opt(std::string(v)); };
  std::visit(
      [&](const auto& f) {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, Phone>) {
          d[0] = f.number, d[1] = text(labels::as_str(labels::phone_from_str(f.label))), d[2] = f.label_name;
        } else if constexpr (std::is_same_v<T, Email>) {
          d[0] = f.address, d[1] = text(labels::as_str(labels::email_from_str(f.label))), d[2] = f.label_name;
        } else if constexpr (std::is_same_v<T, Name>) {
          d[1] = f.first_name, d[2] = f.last_name, d[3] = f.middle_name, d[4] = f.prefix, d[5] = f.suffix;
          d[6] = f.phonetic_first, d[7] = f.phonetic_last, d[8] = f.phonetic_middle, d[9] = f.nickname;
        } else if constexpr (std::is_same_v<T, Organization>) {
          d[0] = f.company, d[1] = f.department, d[2] = f.title, d[3] = f.office_location, d[4] = f.yomi_company;
        } else if constexpr (std::is_same_v<T, Address>) {
          d[0] = f.formatted, d[1] = text(labels::as_str(labels::email_from_str(f.label))), d[2] = f.street;
          d[3] = f.city, d[4] = f.region, d[5] = f.postcode, d[6] = f.country, d[7] = f.pobox, d[8] = f.label_name;
        } else if constexpr (std::is_same_v<T, Im>) {
          d[0] = f.handle, d[1] = text(labels::as_str(labels::im_from_str(f.label))), d[2] = f.protocol;
          d[3] = f.label_name;
        } else if constexpr (std::is_same_v<T, EventDate>) {
          d[0] = f.date, d[1] = text(labels::as_str(labels::event_date_from_str(f.label))), d[2] = f.label_name;
        } else if constexpr (std::is_same_v<T, Relation>) {
          d[0] = f.name, d[1] = text(labels::as_str(labels::relation_from_str(f.label))), d[2] = f.label_name;
        } else if constexpr (std::is_same_v<T, Website>) {
          d[0] = f.url, d[1] = text(labels::as_str(labels::website_from_str(f.label))), d[2] = f.label_name;
        } else if constexpr (std::is_same_v<T, Note>) {
          d[0] = f.content;
        } else {
          d[0] = f.account_name, d[1] = f.customer_id, d[2] = f.government_id;
        }
      },
      field);
  return row;
}

nlohmann::ordered_json to_json(const ContactFieldInput& field) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["type"] = std::string(kind_text(field));
  ContactFieldInput copy = field;
  std::visit([&](auto& f) { members(f, [&](std::string_view key, const auto& value) { put_member(out, key, value); }); },
             copy);
  return out;
}

std::optional<ContactFieldInput> from_json(const nlohmann::json& value, std::string& error) {
  const nlohmann::json* type = nullptr;
  if (value.is_object()) {
    auto it = value.find("type");
    if (it != value.end()) type = &*it;
  } else if (value.is_array()) {
    if (!value.empty()) type = &value[0];
  } else {
    error = "invalid type: expected a contact field object";
    return std::nullopt;
  }
  if (type == nullptr) {
    error = "missing field `type`";
    return std::nullopt;
  }
  if (!type->is_string()) {
    error = "invalid type for `type`: expected a string";
    return std::nullopt;
  }
  const std::string kind = type->get<std::string>();
  std::size_t index = kKinds.size();
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (kKinds[i] == kind) index = i;
  }
  if (index == kKinds.size()) {
    std::string expected;
    for (auto k : kKinds) expected += (expected.empty() ? "`" : ", `") + std::string(k) + "`";
    error = "unknown variant `" + kind + "`, expected one of " + expected;
    return std::nullopt;
  }
  auto field = make_kind(index);
  MemberReader reader{error};
  std::size_t position = 1;
  std::visit(
      [&](auto& f) {
        members(f, [&](std::string_view key, auto& member) {
          if (!reader.ok) return;
          const nlohmann::json* source = nullptr;
          if (value.is_object()) {
            auto it = value.find(std::string(key));
            if (it != value.end()) source = &*it;
          } else if (position < value.size()) {
            source = &value[position];
          }
          ++position;
          reader.ok = reader.read(key, source, member);
        });
      },
      *field);
  if (!reader.ok) return std::nullopt;
  return field;
}

}  // namespace brimlet::contacts::fields
