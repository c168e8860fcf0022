#include "gmail/contacts/decode.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>

#include "json_input/json_input.h"

namespace brimlet::gmail::contacts::decode {
namespace {

using namespace models;

// How a member's value is read. The record and list kinds name the element's table.
enum class PeopleValueKind { text, opt_text, boolean, opt_i32, opt_u32, i64, text_list, record_list, opt_record };

struct PeopleTable;
struct PeopleField {
  std::string_view key;
  PeopleValueKind kind;
  const PeopleTable* element = nullptr;
  // The member inside the record.
  void* (*member)(void* record) = nullptr;
  // For a list: append an element to the vector and give it; for an optional record: emplace it and give it.
  void* (*make)(void* member) = nullptr;
  // For an optional record: reset it (null).
  void (*clear)(void* member) = nullptr;
};
struct PeopleTable {
  std::string_view name;  // "struct Person"
  std::vector<PeopleField> fields;
};

template <typename R, auto M>
void* member_of(void* record) {
  return &(static_cast<R*>(record)->*M);
}
template <typename V>
void* append_to(void* list) {
  return &static_cast<std::vector<V>*>(list)->emplace_back();
}
template <typename V>
void* emplace_in(void* opt) {
  return &static_cast<std::optional<V>*>(opt)->emplace();
}
template <typename V>
void reset_in(void* opt) {
  static_cast<std::optional<V>*>(opt)->reset();
}

template <typename R, auto M>
PeopleField text_field(std::string_view key, PeopleValueKind kind = PeopleValueKind::opt_text) {
  return {key, kind, nullptr, &member_of<R, M>};
}
template <typename R, auto M, typename V>
PeopleField list_field(std::string_view key, const PeopleTable& element) {
  return {key, PeopleValueKind::record_list, &element, &member_of<R, M>, &append_to<V>};
}
template <typename R, auto M, typename V>
PeopleField record_field(std::string_view key, const PeopleTable& element) {
  return {key, PeopleValueKind::opt_record, &element, &member_of<R, M>, &emplace_in<V>, &reset_in<V>};
}

constexpr auto kOpt = PeopleValueKind::opt_text;

const PeopleTable kFieldMetadata{"struct FieldMetadata",
                                 {text_field<FieldMetadata, &FieldMetadata::primary>("primary", PeopleValueKind::boolean)}};
const PeopleTable kPersonMetadata{
    "struct PersonMetadata", {text_field<PersonMetadata, &PersonMetadata::deleted>("deleted", PeopleValueKind::boolean)}};
const PeopleTable kName{"struct Name",
                        {text_field<Name, &Name::display_name>("displayName"),
                         text_field<Name, &Name::given_name>("givenName"),
                         text_field<Name, &Name::family_name>("familyName"),
                         text_field<Name, &Name::middle_name>("middleName"),
                         text_field<Name, &Name::honorific_prefix>("honorificPrefix"),
                         text_field<Name, &Name::honorific_suffix>("honorificSuffix"),
                         text_field<Name, &Name::phonetic_given_name>("phoneticGivenName"),
                         text_field<Name, &Name::phonetic_family_name>("phoneticFamilyName"),
                         text_field<Name, &Name::phonetic_middle_name>("phoneticMiddleName"),
                         record_field<Name, &Name::metadata, FieldMetadata>("metadata", kFieldMetadata)}};
const PeopleTable kOrganization{"struct Organization",
                                {text_field<Organization, &Organization::name>("name"),
                                 text_field<Organization, &Organization::department>("department"),
                                 text_field<Organization, &Organization::title>("title"),
                                 text_field<Organization, &Organization::location>("location")}};
const PeopleTable kAddress{"struct Address",
                           {text_field<Address, &Address::formatted_value>("formattedValue"),
                            text_field<Address, &Address::type>("type"),
                            text_field<Address, &Address::street_address>("streetAddress"),
                            text_field<Address, &Address::city>("city"), text_field<Address, &Address::region>("region"),
                            text_field<Address, &Address::postal_code>("postalCode"),
                            text_field<Address, &Address::country>("country"),
                            text_field<Address, &Address::po_box>("poBox")}};
const PeopleTable kEmail{"struct EmailAddress",
                         {text_field<EmailAddress, &EmailAddress::value>("value"),
                          text_field<EmailAddress, &EmailAddress::type>("type")}};
const PeopleTable kPhone{"struct PhoneNumber",
                         {text_field<PhoneNumber, &PhoneNumber::value>("value"),
                          text_field<PhoneNumber, &PhoneNumber::type>("type")}};
const PeopleTable kUrl{"struct Url", {text_field<Url, &Url::value>("value"), text_field<Url, &Url::type>("type")}};
const PeopleTable kIm{"struct ImClient",
                      {text_field<ImClient, &ImClient::username>("username"),
                       text_field<ImClient, &ImClient::protocol>("protocol"), text_field<ImClient, &ImClient::type>("type")}};
const PeopleTable kNickname{"struct Nickname",
                            {text_field<Nickname, &Nickname::value>("value"),
                             record_field<Nickname, &Nickname::metadata, FieldMetadata>("metadata", kFieldMetadata)}};
const PeopleTable kRelation{"struct Relation",
                            {text_field<Relation, &Relation::person>("person"), text_field<Relation, &Relation::type>("type")}};
const PeopleTable kBiography{"struct Biography", {text_field<Biography, &Biography::value>("value")}};
const PeopleTable kGDate{"struct GDate",
                         {text_field<GDate, &GDate::year>("year", PeopleValueKind::opt_i32),
                          text_field<GDate, &GDate::month>("month", PeopleValueKind::opt_u32),
                          text_field<GDate, &GDate::day>("day", PeopleValueKind::opt_u32)}};
const PeopleTable kBirthday{"struct Birthday",
                            {record_field<Birthday, &Birthday::date, GDate>("date", kGDate),
                             text_field<Birthday, &Birthday::text>("text")}};
const PeopleTable kEvent{"struct PersonEvent",
                         {record_field<PersonEvent, &PersonEvent::date, GDate>("date", kGDate),
                          text_field<PersonEvent, &PersonEvent::type>("type")}};
const PeopleTable kPhoto{"struct Photo",
                         {text_field<Photo, &Photo::url>("url"),
                          text_field<Photo, &Photo::is_default>("default", PeopleValueKind::boolean),
                          record_field<Photo, &Photo::metadata, FieldMetadata>("metadata", kFieldMetadata)}};
const PeopleTable kPerson{
    "struct Person",
    {text_field<Person, &Person::resource_name>("resourceName", PeopleValueKind::text),
     text_field<Person, &Person::etag>("etag"),
     record_field<Person, &Person::metadata, PersonMetadata>("metadata", kPersonMetadata),
     list_field<Person, &Person::names, Name>("names", kName),
     list_field<Person, &Person::email_addresses, EmailAddress>("emailAddresses", kEmail),
     list_field<Person, &Person::phone_numbers, PhoneNumber>("phoneNumbers", kPhone),
     list_field<Person, &Person::organizations, Organization>("organizations", kOrganization),
     list_field<Person, &Person::addresses, Address>("addresses", kAddress),
     list_field<Person, &Person::biographies, Biography>("biographies", kBiography),
     list_field<Person, &Person::photos, Photo>("photos", kPhoto),
     list_field<Person, &Person::urls, Url>("urls", kUrl),
     list_field<Person, &Person::birthdays, Birthday>("birthdays", kBirthday),
     list_field<Person, &Person::events, PersonEvent>("events", kEvent),
     list_field<Person, &Person::relations, Relation>("relations", kRelation),
     list_field<Person, &Person::im_clients, ImClient>("imClients", kIm),
     list_field<Person, &Person::nicknames, Nickname>("nicknames", kNickname)}};
const PeopleTable kConnections{
    "struct ConnectionsResponse",
    {list_field<ConnectionsResponse, &ConnectionsResponse::connections, Person>("connections", kPerson),
     text_field<ConnectionsResponse, &ConnectionsResponse::next_page_token>("nextPageToken"),
     text_field<ConnectionsResponse, &ConnectionsResponse::next_sync_token>("nextSyncToken")}};
const PeopleTable kGroup{
    "struct ContactGroup",
    {text_field<ContactGroup, &ContactGroup::resource_name>("resourceName", PeopleValueKind::text),
     text_field<ContactGroup, &ContactGroup::name>("name"),
     text_field<ContactGroup, &ContactGroup::formatted_name>("formattedName"),
     text_field<ContactGroup, &ContactGroup::group_type>("groupType"),
     text_field<ContactGroup, &ContactGroup::member_count>("memberCount", PeopleValueKind::i64),
     text_field<ContactGroup, &ContactGroup::member_resource_names>("memberResourceNames", PeopleValueKind::text_list)}};
const PeopleTable kGroupsPage{
    "struct ContactGroupsListResponse",
    {list_field<ContactGroupsListResponse, &ContactGroupsListResponse::contact_groups, ContactGroup>("contactGroups", kGroup),
     text_field<ContactGroupsListResponse, &ContactGroupsListResponse::next_page_token>("nextPageToken")}};
const PeopleTable kGroupResponse{
    "struct ContactGroupResponse",
    {text_field<ContactGroupResponse, &ContactGroupResponse::requested_resource_name>("requestedResourceName"),
     record_field<ContactGroupResponse, &ContactGroupResponse::contact_group, ContactGroup>("contactGroup", kGroup)}};
const PeopleTable kGroupsBatch{
    "struct BatchGetContactGroupsResponse",
    {list_field<BatchGetContactGroupsResponse, &BatchGetContactGroupsResponse::responses, ContactGroupResponse>(
        "responses", kGroupResponse)}};

std::string_view expected_text(const PeopleField& f) {
  switch (f.kind) {
    case PeopleValueKind::text:
    case PeopleValueKind::opt_text: return "a string";
    case PeopleValueKind::boolean: return "a boolean";
    case PeopleValueKind::opt_i32: return "i32";
    case PeopleValueKind::opt_u32: return "u32";
    case PeopleValueKind::i64: return "i64";
    case PeopleValueKind::text_list:
    case PeopleValueKind::record_list: return "a sequence";
    case PeopleValueKind::opt_record: return f.element->name;
  }
  return "a value";
}

std::string invalid(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

// A scalar for a known member: stores it, or the refusal.
struct PeopleScalar {
  enum class Type { null, boolean, integer, unsigned_integer, floating, string } type;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  std::string_view float_text;
  std::string* s = nullptr;
};

std::string found_text(const PeopleScalar& v) {
  switch (v.type) {
    case PeopleScalar::Type::null: return "null";
    case PeopleScalar::Type::boolean: return fmt::format("boolean `{}`", v.b);
    case PeopleScalar::Type::integer: return fmt::format("integer `{}`", v.i);
    case PeopleScalar::Type::unsigned_integer: return fmt::format("integer `{}`", v.u);
    case PeopleScalar::Type::floating: return fmt::format("floating point `{}`", v.float_text);
    case PeopleScalar::Type::string: return fmt::format("string {:?}", v.s ? *v.s : std::string());
  }
  return "a value";
}

template <typename I>
std::optional<I> fits(const PeopleScalar& v) {
  if (v.type == PeopleScalar::Type::integer) {
    if (v.i < static_cast<std::int64_t>(std::numeric_limits<I>::min())) return std::nullopt;
    if (v.i >= 0 && static_cast<std::uint64_t>(v.i) > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
      return std::nullopt;
    return static_cast<I>(v.i);
  }
  if (v.type == PeopleScalar::Type::unsigned_integer) {
    if (v.u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return std::nullopt;
    return static_cast<I>(v.u);
  }
  return std::nullopt;
}

// Stores a scalar into a member; the refusal text otherwise.
std::optional<std::string> store_scalar(const PeopleField& f, void* record, const PeopleScalar& v) {
  void* at = f.member(record);
  const bool is_null = v.type == PeopleScalar::Type::null;
  const bool is_number = v.type == PeopleScalar::Type::integer || v.type == PeopleScalar::Type::unsigned_integer;
  switch (f.kind) {
    case PeopleValueKind::text:
      if (v.type != PeopleScalar::Type::string) break;
      *static_cast<std::string*>(at) = std::move(*v.s);
      return std::nullopt;
    case PeopleValueKind::opt_text:
      if (is_null) {
        static_cast<OptText*>(at)->reset();
        return std::nullopt;
      }
      if (v.type != PeopleScalar::Type::string) break;
      *static_cast<OptText*>(at) = std::move(*v.s);
      return std::nullopt;
    case PeopleValueKind::boolean:
      if (v.type != PeopleScalar::Type::boolean) break;
      *static_cast<bool*>(at) = v.b;
      return std::nullopt;
    case PeopleValueKind::opt_i32:
    case PeopleValueKind::opt_u32:
    case PeopleValueKind::i64: {
      if (is_null && f.kind != PeopleValueKind::i64) {
        if (f.kind == PeopleValueKind::opt_i32) static_cast<std::optional<std::int32_t>*>(at)->reset();
        else static_cast<std::optional<std::uint32_t>*>(at)->reset();
        return std::nullopt;
      }
      if (!is_number) break;
      if (f.kind == PeopleValueKind::opt_i32) {
        auto n = fits<std::int32_t>(v);
        if (!n) return fmt::format("invalid value: {}, expected i32 for field `{}`", found_text(v), f.key);
        *static_cast<std::optional<std::int32_t>*>(at) = *n;
      } else if (f.kind == PeopleValueKind::opt_u32) {
        auto n = fits<std::uint32_t>(v);
        if (!n) return fmt::format("invalid value: {}, expected u32 for field `{}`", found_text(v), f.key);
        *static_cast<std::optional<std::uint32_t>*>(at) = *n;
      } else {
        auto n = fits<std::int64_t>(v);
        if (!n) return fmt::format("invalid value: {}, expected i64 for field `{}`", found_text(v), f.key);
        *static_cast<std::int64_t*>(at) = *n;
      }
      return std::nullopt;
    }
    case PeopleValueKind::opt_record:
      if (is_null) {
        f.clear(at);
        return std::nullopt;
      }
      break;
    case PeopleValueKind::text_list:
    case PeopleValueKind::record_list: break;
  }
  return invalid(found_text(v), expected_text(f));
}

// ---- The body reader: a SAX handler over the tables. ----

class PeopleSaxReader {
 public:
  using json = nlohmann::json;
  PeopleSaxReader(const PeopleTable& root, void* target, bool root_is_list) {
    if (root_is_list) {
      root_list_ = PeopleField{"", PeopleValueKind::record_list, &root, nullptr, nullptr};
      stack_.push_back(Frame{Frame::Kind::list, &root_list_, nullptr, target, {}, -1});
    } else {
      root_table_ = &root;
      root_target_ = target;
    }
  }
  std::string error;

  bool null() { return scalar({PeopleScalar::Type::null}); }
  bool boolean(bool b) {
    PeopleScalar v{PeopleScalar::Type::boolean};
    v.b = b;
    return scalar(v);
  }
  bool number_integer(json::number_integer_t n) {
    PeopleScalar v{PeopleScalar::Type::integer};
    v.i = n;
    return scalar(v);
  }
  bool number_unsigned(json::number_unsigned_t n) {
    PeopleScalar v{PeopleScalar::Type::unsigned_integer};
    v.u = n;
    return scalar(v);
  }
  bool number_float(json::number_float_t, const std::string& text) {
    PeopleScalar v{PeopleScalar::Type::floating};
    v.float_text = text;
    return scalar(v);
  }
  bool string(std::string& s) {
    PeopleScalar v{PeopleScalar::Type::string};
    v.s = &s;
    return scalar(v);
  }
  bool binary(json::binary_t&) { return fail("invalid type: binary"); }

  bool start_object(std::size_t) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (stack_.empty()) {
      if (started_) return fail("trailing characters");
      started_ = true;
      stack_.push_back(object_frame(*root_table_, root_target_));
      return true;
    }
    Frame& top = stack_.back();
    if (top.kind == Frame::Kind::list) {
      if (!started_) return fail(invalid("map", "a sequence"));
      if (top.field->kind != PeopleValueKind::record_list) return fail(invalid("map", "a string"));
      void* element = top.field->make(top.ptr);
      stack_.push_back(object_frame(*top.field->element, element));
      return true;
    }
    const PeopleField* f = current_field(top);
    if (f == nullptr) {
      skip_ = 1;
      return true;
    }
    if (f->kind != PeopleValueKind::opt_record) return fail(invalid("map", expected_text(*f)));
    void* element = f->make(f->member(top.ptr));
    stack_.push_back(object_frame(*f->element, element));
    return true;
  }
  bool key(std::string& k) {
    if (skip_ > 0) return true;
    Frame& top = stack_.back();
    top.current = -1;
    const auto& fields = top.table->fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != k) continue;
      if (top.seen[i]) return fail(fmt::format("duplicate field `{}`", k));
      top.seen[i] = true;
      top.current = static_cast<int>(i);
      break;
    }
    return true;
  }
  bool end_object() {
    if (skip_ > 0) {
      --skip_;
      return after_value();
    }
    stack_.pop_back();
    return after_value();
  }
  bool start_array(std::size_t) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    if (stack_.empty()) {
      if (started_ || root_table_ != nullptr) return fail(invalid("sequence", root_table_ ? root_table_->name : "value"));
      return true;
    }
    Frame& top = stack_.back();
    if (top.kind == Frame::Kind::list) {
      if (!started_ && &top == &stack_.front() && top.field == &root_list_) {
        started_ = true;
        return true;
      }
      return fail(invalid("sequence", top.field->kind == PeopleValueKind::record_list ? top.field->element->name
                                                                                      : std::string_view("a string")));
    }
    const PeopleField* f = current_field(top);
    if (f == nullptr) {
      skip_ = 1;
      return true;
    }
    if (f->kind != PeopleValueKind::record_list && f->kind != PeopleValueKind::text_list) {
      return fail(invalid("sequence", expected_text(*f)));
    }
    stack_.push_back(Frame{Frame::Kind::list, f, nullptr, f->member(top.ptr), {}, -1});
    return true;
  }
  bool end_array() {
    if (skip_ > 0) {
      --skip_;
      return after_value();
    }
    stack_.pop_back();
    return after_value();
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    if (error.empty()) error = fmt::format("not JSON: syntax error at byte {}", position);
    return false;
  }

 private:
  struct Frame {
    enum class Kind { object, list } kind;
    const PeopleField* field;  // list frames: the list member
    const PeopleTable* table;  // object frames
    void* ptr;                 // the record, or the list
    std::vector<bool> seen;
    int current = -1;
  };
  static Frame object_frame(const PeopleTable& table, void* record) {
    return Frame{Frame::Kind::object, nullptr, &table, record, std::vector<bool>(table.fields.size(), false), -1};
  }
  const PeopleField* current_field(const Frame& top) const {
    return top.current < 0 ? nullptr : &top.table->fields[static_cast<std::size_t>(top.current)];
  }
  bool after_value() { return true; }
  bool fail(std::string text) {
    if (error.empty()) error = std::move(text);
    return false;
  }
  bool scalar(const PeopleScalar& v) {
    if (skip_ > 0) return true;
    if (stack_.empty()) return fail(invalid(found_text(v), root_table_ ? root_table_->name : "a sequence"));
    Frame& top = stack_.back();
    if (top.kind == Frame::Kind::list) {
      if (top.field->kind == PeopleValueKind::text_list && v.type == PeopleScalar::Type::string) {
        static_cast<std::vector<std::string>*>(top.ptr)->push_back(std::move(*v.s));
        return true;
      }
      return fail(invalid(found_text(v), top.field->kind == PeopleValueKind::text_list ? std::string_view("a string")
                                                                                      : top.field->element->name));
    }
    const PeopleField* f = current_field(top);
    if (f == nullptr) return true;
    auto refused = store_scalar(*f, top.ptr, v);
    if (refused) return fail(std::move(*refused));
    return true;
  }

  std::vector<Frame> stack_;
  const PeopleTable* root_table_ = nullptr;
  void* root_target_ = nullptr;
  PeopleField root_list_{};
  bool started_ = false;
  int skip_ = 0;
};

template <typename T>
Read<T> read_body(std::string_view body, const PeopleTable& table, bool list = false) {
  T out{};
  // The reader's own stack would take any depth, but the records it fills are copied and compared recursively.
  if (json_input::nests_deeper_than(body)) return std::unexpected(json_input::too_deep_text());
  PeopleSaxReader reader(table, &out, list);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(body, &reader, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    if (reader.error.empty()) reader.error = json_input::not_json_text(e);
  }
  if (!ok) return std::unexpected(reader.error.empty() ? std::string("unreadable People answer") : reader.error);
  return out;
}

// ---- The value reader over the same tables. ----

std::optional<std::string> read_people_value(const nlohmann::json& value, const PeopleTable& table, void* record);

PeopleScalar people_scalar_of(const nlohmann::json& v, std::string& holder, std::string& float_text) {
  using T = PeopleScalar::Type;
  if (v.is_null()) return {T::null};
  if (v.is_boolean()) {
    PeopleScalar s{T::boolean};
    s.b = v.get<bool>();
    return s;
  }
  if (v.is_number_unsigned()) {
    PeopleScalar s{T::unsigned_integer};
    s.u = v.get<std::uint64_t>();
    return s;
  }
  if (v.is_number_integer()) {
    PeopleScalar s{T::integer};
    s.i = v.get<std::int64_t>();
    return s;
  }
  if (v.is_number_float()) {
    PeopleScalar s{T::floating};
    float_text = v.dump();
    s.float_text = float_text;
    return s;
  }
  PeopleScalar s{T::string};
  holder = v.get<std::string>();
  s.s = &holder;
  return s;
}

std::string kind_found(const nlohmann::json& v) {
  if (v.is_object()) return "map";
  if (v.is_array()) return "sequence";
  std::string holder, float_text;
  return found_text(people_scalar_of(v, holder, float_text));
}

std::optional<std::string> read_people_list(const nlohmann::json& value, const PeopleField& f, void* list) {
  if (!value.is_array()) return invalid(kind_found(value), "a sequence");
  for (const auto& element : value) {
    if (f.kind == PeopleValueKind::text_list) {
      if (!element.is_string()) return invalid(kind_found(element), "a string");
      static_cast<std::vector<std::string>*>(list)->push_back(element.get<std::string>());
      continue;
    }
    if (!element.is_object()) return invalid(kind_found(element), f.element->name);
    auto refused = read_people_value(element, *f.element, f.make(list));
    if (refused) return refused;
  }
  return std::nullopt;
}

std::optional<std::string> read_people_value(const nlohmann::json& value, const PeopleTable& table, void* record) {
  if (!value.is_object()) return invalid(kind_found(value), table.name);
  for (const auto& f : table.fields) {
    const auto it = value.find(f.key);
    if (it == value.end()) continue;
    const nlohmann::json& member = *it;
    if (f.kind == PeopleValueKind::record_list || f.kind == PeopleValueKind::text_list) {
      auto refused = read_people_list(member, f, f.member(record));
      if (refused) return refused;
      continue;
    }
    if (f.kind == PeopleValueKind::opt_record && member.is_object()) {
      auto refused = read_people_value(member, *f.element, f.make(f.member(record)));
      if (refused) return refused;
      continue;
    }
    if (member.is_object() || member.is_array()) return invalid(kind_found(member), expected_text(f));
    std::string holder, float_text;
    auto refused = store_scalar(f, record, people_scalar_of(member, holder, float_text));
    if (refused) return refused;
  }
  return std::nullopt;
}

}  // namespace

Read<ConnectionsResponse> connections_page(std::string_view body) {
  return read_body<ConnectionsResponse>(body, kConnections);
}
Read<std::vector<Person>> person_list(std::string_view body) {
  return read_body<std::vector<Person>>(body, kPerson, true);
}
Read<Person> person_text(std::string_view body) { return read_body<Person>(body, kPerson); }
Read<ContactGroupsListResponse> groups_page(std::string_view body) {
  return read_body<ContactGroupsListResponse>(body, kGroupsPage);
}
Read<BatchGetContactGroupsResponse> groups_batch(std::string_view body) {
  return read_body<BatchGetContactGroupsResponse>(body, kGroupsBatch);
}
Read<ContactGroup> group(std::string_view body) { return read_body<ContactGroup>(body, kGroup); }

Read<Person> person(const nlohmann::json& value) {
  Person out;
  auto refused = read_people_value(value, kPerson, &out);
  if (refused) return std::unexpected(std::move(*refused));
  return out;
}

Read<std::vector<Photo>> photos(const nlohmann::json& value) {
  std::vector<Photo> out;
  const PeopleField f{"photos", PeopleValueKind::record_list, &kPhoto, nullptr, &append_to<Photo>};
  auto refused = read_people_list(value, f, &out);
  if (refused) return std::unexpected(std::move(*refused));
  return out;
}

}  // namespace brimlet::gmail::contacts::decode
