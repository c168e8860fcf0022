/*
 * Turns one People API person into a `MappedContact`: the identity first, then a list of typed
 * fields, then the picture and the display name. Texts meant for the fields pass through `clean`,
 * which makes a blank text absent, and `split_label` sorts the server's type texts into known
 * labels and custom ones by the tables here. A deleted person stops after the identity, so no
 * fields are added for it.
 */
#include <fmt/core.h>

#include "gmail/contacts/map.h"
#include "mime_parser/mail/text_util.h"

namespace brimlet::gmail::contacts {

models::OptText models::ContactGroup::display_name() const {
  if (auto n = map::clean(name)) return n;
  return map::clean(formatted_name);
}

namespace map {
namespace {

namespace f = ::brimlet::contacts::fields;

// Gives the first entry marked primary, else the front one, and null only for an empty list. The
// pointer leads into `entries`, so it holds only while that vector lives unchanged.
template <typename T>
const T* primary_or_first(const std::vector<T>& entries) {
  for (const auto& e : entries) {
    if (e.metadata && e.metadata->primary) return &e;
  }
  return entries.empty() ? nullptr : &entries.front();
}

// Month and day are required, the year is not: 7 May 1990 gives "1990-05-07", and without its year
// "--05-07". None lets the caller turn to another source or skip the entry.
OptText gdate_text(const std::optional<models::GDate>& date) {
  if (!date || !date->month || !date->day) return std::nullopt;
  if (date->year) return fmt::format("{:04}-{:02}-{:02}", *date->year, *date->month, *date->day);
  return fmt::format("--{:02}-{:02}", *date->month, *date->day);
}

}  // namespace

// `split_label` compares these entries with a lower-cased type, so one with a capital letter would
// never match. Addresses and IM accounts use this table too.
const std::vector<std::string_view> kEmailTypes{"home", "work", "other"};
const std::vector<std::string_view> kPhoneTypes{"mobile", "home",  "work",  "assistant", "pager",
                                                "company", "car",  "radio", "other"};
const std::vector<std::string_view> kUrlTypes{"homepage", "linkedin", "blog",      "profile",
                                              "facebook", "twitter",  "instagram", "other"};
const std::vector<std::string_view> kRelationTypes{"spouse", "child",  "mother",   "father",  "parent",
                                                   "brother", "sister", "friend",  "relative", "manager",
                                                   "assistant", "partner", "other"};
// Birthdays come in a list of their own with a fixed label, so an event typed "birthday" is
// unknown here and becomes a custom label.
const std::vector<std::string_view> kEventTypes{"anniversary", "other"};

OptText clean(const OptText& text) {
  if (!text) return std::nullopt;
  const auto trimmed = mime_parser::mail::trim_unicode_ws(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Returns the label and, for a custom one, its name. With the e-mail table " Work " gives "work"
// and no name, "Ski Club" gives "custom" with the name "Ski Club" in its own case, and a missing
// or blank type gives "other".
std::pair<std::string, OptText> split_label(const OptText& type, std::span<const std::string_view> known) {
  const OptText trimmed = clean(type);
  if (!trimmed) return {"other", std::nullopt};
  std::string lower = mime_parser::mail::unicode_lower(*trimmed);
  for (auto k : known) {
    if (k == lower) return {std::move(lower), std::nullopt};
  }
  return {"custom", trimmed};
}

OptText pick_picture_url_from(const std::vector<models::Photo>& photos) {
  const models::Photo* chosen = nullptr;
  for (const auto& p : photos) {
    // A default photo is passed over even when it is marked primary, so a person with no other
    // photo gets no picture.
    if (p.is_default) continue;
    if (chosen == nullptr) chosen = &p;
    if (p.metadata && p.metadata->primary) {
      chosen = &p;
      break;
    }
  }
  if (chosen == nullptr) return std::nullopt;
  return clean(chosen->url);
}

std::optional<MappedContact> map_person(const models::Person& person) {
  // A blank resource name drops the whole person, since the uid is taken from it. The check trims,
  // but the uid keeps the text as it was sent.
  if (!clean(person.resource_name)) return std::nullopt;
  MappedContact out;
  out.uid = person.resource_name;
  out.url = person.resource_name;
  out.etag = person.etag;
  if (person.metadata && person.metadata->deleted) {
    out.deleted = true;
    return out;
  }
  const models::Name* name = primary_or_first(person.names);
  const models::Nickname* nick = primary_or_first(person.nicknames);
  const OptText nickname = nick ? clean(nick->value) : std::nullopt;

  // The display name is not among these members: a person with nothing but a display name gets no
  // name field, though that text is still used at the end.
  const bool any_name_member =
      name && (name->given_name || name->family_name || name->middle_name || name->honorific_prefix ||
               name->honorific_suffix || name->phonetic_given_name || name->phonetic_family_name ||
               name->phonetic_middle_name);
  // A nickname alone is enough for the field, so `name` may be null inside and is tested again.
  if (any_name_member || nickname) {
    f::Name n;
    if (name) {
      n.first_name = clean(name->given_name);
      n.last_name = clean(name->family_name);
      n.middle_name = clean(name->middle_name);
      n.prefix = clean(name->honorific_prefix);
      n.suffix = clean(name->honorific_suffix);
      n.phonetic_first = clean(name->phonetic_given_name);
      n.phonetic_last = clean(name->phonetic_family_name);
      n.phonetic_middle = clean(name->phonetic_middle_name);
    }
    n.nickname = nickname;
    out.fields.emplace_back(std::move(n));
  }
  OptText first_email;
  for (const auto& e : person.email_addresses) {
    auto value = clean(e.value);
    if (!value) continue;
    auto [label, label_name] = split_label(e.type, kEmailTypes);
    // Copied before `value` is moved into the field below; it is the last resort for the display
    // name.
    if (!first_email) first_email = value;
    out.fields.emplace_back(f::Email{std::move(label), std::move(label_name), std::move(*value)});
    out.has_email = true;
  }
  for (const auto& p : person.phone_numbers) {
    auto value = clean(p.value);
    if (!value) continue;
    auto [label, label_name] = split_label(p.type, kPhoneTypes);
    out.fields.emplace_back(f::Phone{std::move(label), std::move(label_name), std::move(*value)});
    out.has_phone = true;
  }
  for (const auto& o : person.organizations) {
    f::Organization org{clean(o.name), clean(o.department), clean(o.title), clean(o.location), std::nullopt};
    if (!o.name && !o.department && !o.title && !o.location) continue;
    out.fields.emplace_back(std::move(org));
  }
  for (const auto& a : person.addresses) {
    auto [label, label_name] = split_label(a.type, kEmailTypes);
    out.fields.emplace_back(f::Address{std::move(label), std::move(label_name), clean(a.formatted_value),
                                       clean(a.street_address), clean(a.city), clean(a.region), clean(a.postal_code),
                                       clean(a.country), clean(a.po_box)});
  }
  for (const auto& b : person.biographies) {
    auto value = clean(b.value);
    if (value) out.fields.emplace_back(f::Note{std::move(*value)});
  }
  for (const auto& u : person.urls) {
    auto value = clean(u.value);
    if (!value) continue;
    auto [label, label_name] = split_label(u.type, kUrlTypes);
    out.fields.emplace_back(f::Website{std::move(label), std::move(label_name), std::move(*value)});
  }
  for (const auto& b : person.birthdays) {
    OptText date = gdate_text(b.date);
    // The free text serves only when the structured date lacks its month or day, and it is kept as
    // written apart from trimming.
    if (!date) date = clean(b.text);
    if (!date) continue;
    out.fields.emplace_back(f::EventDate{"birthday", std::nullopt, std::move(*date)});
  }
  for (const auto& e : person.events) {
    OptText date = gdate_text(e.date);
    if (!date) continue;
    auto [label, label_name] = split_label(e.type, kEventTypes);
    out.fields.emplace_back(f::EventDate{std::move(label), std::move(label_name), std::move(*date)});
  }
  for (const auto& r : person.relations) {
    auto value = clean(r.person);
    if (!value) continue;
    auto [label, label_name] = split_label(r.type, kRelationTypes);
    out.fields.emplace_back(f::Relation{std::move(label), std::move(label_name), std::move(*value)});
  }
  for (const auto& im : person.im_clients) {
    auto value = clean(im.username);
    if (!value) continue;
    auto [label, label_name] = split_label(im.type, kEmailTypes);
    out.fields.emplace_back(f::Im{std::move(label), std::move(label_name), std::move(*value), clean(im.protocol)});
  }
  out.picture_url = pick_picture_url_from(person.photos);
  if (name) out.display_name = clean(name->display_name);
  // Joins the given and family names: "Ana" and "Lee" give "Ana Lee", and when one is missing or
  // blank the other stands alone without a stray space.
  if (!out.display_name && name) {
    std::string joined;
    for (const OptText* part : {&name->given_name, &name->family_name}) {
      const OptText t = clean(*part);
      if (!t) continue;
      if (!joined.empty()) joined += ' ';
      joined += *t;
    }
    if (!joined.empty()) out.display_name = std::move(joined);
  }
  if (!out.display_name) out.display_name = first_email;
  return out;
}

}  // namespace map
}  // namespace brimlet::gmail::contacts
