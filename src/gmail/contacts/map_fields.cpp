/*
 * Turns a contact's typed fields into the JSON person body that is sent out, then fills in what
 * only the server copy knows. to_person sorts the fields into one JSON array per People list,
 * cleaning texts and turning labels into types and date texts into date objects on the way.
 * merge_preserved_person_subfields is the second step: it takes that finished body and the
 * server's person, and adds chosen subfields the body lacks. No state is kept between calls; the
 * merge functions change the outgoing JSON in place and only read the server copy.
 */
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "gmail/contacts/map.h"

namespace brimlet::gmail::contacts::map {
namespace {

namespace f = ::brimlet::contacts::fields;
using nlohmann::json;

template <typename I>
std::optional<I> people_decimal(std::string_view text, bool allow_sign) {
  if (text.empty()) return std::nullopt;
  if (text.front() == '+') {
    text.remove_prefix(1);
  } else if (text.front() == '-' && !allow_sign) {
    return std::nullopt;
  }
  // A lone "+" has become empty by now, and "++5" still starts with a plus; both are refused.
  if (text.empty() || text.front() == '+') return std::nullopt;
  I value{};
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The ptr check refuses trailing characters: "12a" parses as 12 but stops before the end, so the
  // result is none.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// Empty parts are kept, so n dashes give n + 1 parts and an empty text gives one empty part.
// parse_gdate relies on this: "2024--05" has three parts, and the empty middle one then fails as a
// number. The parts are views into the caller's text and must not outlive it.
std::vector<std::string_view> people_split_dash(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dash = text.find('-', start);
    parts.push_back(text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  return parts;
}

// A blank or absent value leaves the key out altogether, so callers can tell from the object's
// size whether anything was filled in.
void put_clean(json& object, const char* key, const OptText& value) {
  if (auto v = clean(value)) object[key] = *v;
}
void put_type(json& object, const std::string& label, const OptText& label_name) {
  if (auto t = type_from_label(label, label_name)) object["type"] = *t;
}

}  // namespace

// For "custom" the type is the user's own text: label_name " Gym " gives "Gym", and a blank one
// gives no type. Any other label is itself the type, and label_name is ignored.
OptText type_from_label(std::string_view label, const OptText& label_name) {
  if (label == "custom") return clean(label_name);
  return clean(std::string(label));
}

std::optional<json> parse_gdate(std::string_view text) {
  // The form without a year: "--05-17" loses its two dashes, splits into "05" and "17", and gives
  // month 5 and day 17 with no year key. It has to be tested first, since the general split below
  // would see four parts and refuse it.
  if (text.size() >= 2 && text.starts_with("--")) {
    const auto parts = people_split_dash(text.substr(2));
    if (parts.size() != 2) return std::nullopt;
    const auto month = people_decimal<std::uint32_t>(parts[0], false);
    const auto day = people_decimal<std::uint32_t>(parts[1], false);
    if (!month || !day) return std::nullopt;
    return json{{"month", *month}, {"day", *day}};
  }
  const auto parts = people_split_dash(text);
  if (parts.size() != 3) return std::nullopt;
  // Only the year may carry a minus through people_decimal, but a leading dash already adds a part
  // in the split, so a text such as "-44-03-15" is refused by the count above.
  const auto year = people_decimal<std::int32_t>(parts[0], true);
  const auto month = people_decimal<std::uint32_t>(parts[1], false);
  const auto day = people_decimal<std::uint32_t>(parts[2], false);
  if (!year || !month || !day) return std::nullopt;
  return json{{"year", *year}, {"month", *month}, {"day", *day}};
}

json to_person(const std::vector<ContactFieldInput>& fields, const OptText& display_name) {
  json names = json::array(), nicknames = json::array(), emails = json::array(), phones = json::array(),
       orgs = json::array(), addresses = json::array(), urls = json::array(), birthdays = json::array(),
       events = json::array(), relations = json::array(), ims = json::array();
  // Notes are gathered as plain texts first because they end up joined in a single biography.
  std::vector<std::string> notes;
  for (const auto& field : fields) {
    if (const auto* p = std::get_if<f::Phone>(&field)) {
      auto value = clean(p->number);
      if (!value) continue;
      json e{{"value", *value}};
      put_type(e, p->label, p->label_name);
      phones.push_back(std::move(e));
    } else if (const auto* m = std::get_if<f::Email>(&field)) {
      auto value = clean(m->address);
      if (!value) continue;
      json e{{"value", *value}};
      put_type(e, m->label, m->label_name);
      emails.push_back(std::move(e));
    } else if (const auto* n = std::get_if<f::Name>(&field)) {
      json e = json::object();
      put_clean(e, "givenName", n->first_name);
      put_clean(e, "familyName", n->last_name);
      put_clean(e, "middleName", n->middle_name);
      put_clean(e, "honorificPrefix", n->prefix);
      put_clean(e, "honorificSuffix", n->suffix);
      put_clean(e, "phoneticGivenName", n->phonetic_first);
      put_clean(e, "phoneticFamilyName", n->phonetic_last);
      put_clean(e, "phoneticMiddleName", n->phonetic_middle);
      // A name field holding only a nickname adds nothing to names, so the display name can still
      // be used further down.
      if (!e.empty()) names.push_back(std::move(e));
      if (auto nick = clean(n->nickname)) nicknames.push_back(json{{"value", *nick}});
    } else if (const auto* o = std::get_if<f::Organization>(&field)) {
      json e = json::object();
      put_clean(e, "name", o->company);
      put_clean(e, "department", o->department);
      put_clean(e, "title", o->title);
      put_clean(e, "location", o->office_location);
      if (!e.empty()) orgs.push_back(std::move(e));
    } else if (const auto* a = std::get_if<f::Address>(&field)) {
      json e = json::object();
      put_type(e, a->label, a->label_name);
      const std::pair<const char*, const OptText*> parts[] = {{"streetAddress", &a->street}, {"city", &a->city},
                                                              {"region", &a->region},        {"postalCode", &a->postcode},
                                                              {"country", &a->country},      {"poBox", &a->pobox}};
      for (const auto& [key, value] : parts) put_clean(e, key, *value);
      // A type alone does not make an address: with a type the object needs at least two keys,
      // without one at least one. A "home" address whose parts are all blank is dropped.
      if (e.size() > (e.contains("type") ? 1u : 0u)) addresses.push_back(std::move(e));
    } else if (const auto* i = std::get_if<f::Im>(&field)) {
      auto value = clean(i->handle);
      if (!value) continue;
      json e{{"username", *value}};
      put_type(e, i->label, i->label_name);
      put_clean(e, "protocol", i->protocol);
      ims.push_back(std::move(e));
    } else if (const auto* d = std::get_if<f::EventDate>(&field)) {
      auto date = parse_gdate(d->date);
      if (d->label == "birthday") {
        // A birthday that does not parse is still sent, as free text exactly as it was entered;
        // other events with such a date are dropped below. Birthdays also carry no type, as they
        // have a list of their own.
        birthdays.push_back(date ? json{{"date", *date}} : json{{"text", d->date}});
        continue;
      }
      if (!date) continue;
      json e{{"date", *date}};
      put_type(e, d->label, d->label_name);
      events.push_back(std::move(e));
    } else if (const auto* r = std::get_if<f::Relation>(&field)) {
      auto value = clean(r->name);
      if (!value) continue;
      json e{{"person", *value}};
      put_type(e, r->label, r->label_name);
      relations.push_back(std::move(e));
    } else if (const auto* w = std::get_if<f::Website>(&field)) {
      auto value = clean(w->url);
      if (!value) continue;
      json e{{"value", *value}};
      put_type(e, w->label, w->label_name);
      urls.push_back(std::move(e));
    } else if (const auto* note = std::get_if<f::Note>(&field)) {
      // clean only decides whether the note is blank; the text is stored untrimmed, so its own
      // spacing and line breaks survive.
      if (clean(note->content)) notes.push_back(note->content);
    }
  }
  // Without it the service names the person by an address, and the next pull takes that for the name.
  if (const auto name = clean(display_name); names.empty() && name) {
    // This must run after the loop, when all addresses are collected. Both sides have been through
    // clean, and the comparison is exact, so a difference in letter case counts as a different
    // text.
    const bool an_address = std::any_of(emails.begin(), emails.end(), [&](const json& e) { return e["value"] == *name; });
    if (!an_address) names.push_back(json{{"unstructuredName", *name}});
  }
  // These lists go out with one entry at most, and the first in field order wins: of two name
  // fields, the second is dropped.
  for (json* single : {&names, &nicknames, &birthdays}) {
    if (single->size() > 1) single->erase(single->begin() + 1, single->end());
  }
  json biographies = json::array();
  if (!notes.empty()) {
    std::string joined;
    for (const auto& n : notes) {
      // No stored note is empty, so an empty joined text can only mean the first note, and no
      // newline is put before it.
      if (!joined.empty()) joined += '\n';
      joined += n;
    }
    biographies.push_back(json{{"value", joined}, {"contentType", "TEXT_PLAIN"}});
  }
  json out = json::object();
  const std::pair<const char*, json*> members[] = {
      {"names", &names},           {"nicknames", &nicknames}, {"emailAddresses", &emails}, {"phoneNumbers", &phones},
      {"organizations", &orgs},    {"addresses", &addresses}, {"biographies", &biographies}, {"urls", &urls},
      {"birthdays", &birthdays},   {"events", &events},       {"relations", &relations},  {"imClients", &ims}};
  for (const auto& [key, list] : members) {
    if (!list->empty()) out[key] = std::move(*list);
  }
  return out;
}

// A key already in the outgoing entry wins, even when its value is null; a key the server lacks is
// not created. Anything but two objects is left alone.
void copy_missing_keys(const json& server_entry, json& outgoing_entry, std::span<const std::string_view> keys) {
  if (!server_entry.is_object() || !outgoing_entry.is_object()) return;
  for (auto key : keys) {
    const std::string k(key);
    if (outgoing_entry.contains(k)) continue;
    const auto it = server_entry.find(k);
    if (it != server_entry.end()) outgoing_entry[k] = *it;
  }
}

// Entries of these lists carry no key to pair them by, so they are paired only when both sides
// hold exactly one. With one server organization and two outgoing ones nothing is copied, since it
// would be unclear which of them should receive the subfields.
void merge_single_entry(const json& server, json& outgoing, std::string_view list, std::span<const std::string_view> keys) {
  if (!server.is_object() || !outgoing.is_object()) return;
  const std::string name(list);
  const auto s = server.find(name);
  const auto o = outgoing.find(name);
  if (s == server.end() || o == outgoing.end() || !s->is_array() || !o->is_array()) return;
  if (s->size() != 1 || o->size() != 1) return;
  copy_missing_keys((*s)[0], (*o)[0], keys);
}

// Call this on the body from to_person before sending it. Lists missing from the outgoing body are
// not brought back: only entries already there gain keys.
void merge_preserved_person_subfields(const json& server, json& outgoing) {
  if (!server.is_object()) return;
  static constexpr std::string_view kOrgKeys[] = {"type", "jobDescription", "symbol", "startDate", "endDate", "current",
                                                  "phoneticName"};
  static constexpr std::string_view kAddressKeys[] = {"extendedAddress", "countryCode"};
  static constexpr std::string_view kEmailKeys[] = {"displayName"};
  merge_single_entry(server, outgoing, "organizations", kOrgKeys);
  merge_single_entry(server, outgoing, "addresses", kAddressKeys);
  const auto s = server.find("emailAddresses");
  if (s == server.end() || !s->is_array() || !outgoing.is_object()) return;
  const json server_emails = *s;
  const auto o = outgoing.find("emailAddresses");
  if (o == outgoing.end() || !o->is_array()) return;
  // Emails can be paired by their address, so this works for several entries and in any order,
  // unlike the lists above.
  for (auto& entry : *o) {
    if (!entry.is_object() || !entry.contains("value") || !entry["value"].is_string()) continue;
    const json* match = nullptr;
    int matches = 0;
    for (const auto& candidate : server_emails) {
      if (!candidate.is_object()) continue;
      const auto v = candidate.find("value");
      if (v == candidate.end() || !v->is_string() || *v != entry["value"]) continue;
      match = &candidate;
      ++matches;
    }
    // An address found twice on the server is ambiguous, as the two may have different display
    // names, so nothing is copied. With no match the entry is new or changed and stays as it is.
    if (matches == 1) copy_missing_keys(*match, entry, kEmailKeys);
  }
}

}  // namespace brimlet::gmail::contacts::map
