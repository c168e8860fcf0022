/*
 * Turns stored contact data rows into typed fields, and those into JSON or into field inputs.
 * FieldCollector::collect takes one row at a time, picks the field type by mime_type and reads the
 * numbered data slots, whose meaning changes with the type. Labels become enum values on the way
 * in; to_field_inputs turns them back into stored text, while to_json sends their names. Nothing
 * is reset between rows, so a collector should receive the rows of one contact only.
 */
#include "contacts/models.h"

#include <nlohmann/json.hpp>

#include "contacts/value_forms.h"

namespace brimlet::contacts::models {
namespace {

using nlohmann::ordered_json;

// NULL and empty text count alike as no value.
bool has_value(const Opt& v) { return v && !v->empty(); }
// Only a NULL label becomes "other". An empty one is passed on, and the phone table then reads it
// as NoLabel while the im table reads it as Other.
std::string_view label_or_other(const Opt& v) { return v ? std::string_view(*v) : std::string_view("other"); }

// An absent value becomes null and its key stays in the object, while an empty string stays an
// empty string, so a reader can tell the two apart.
ordered_json opt_json(const Opt& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

// The ordered type keeps keys in the order written here. The row id goes with each item, which
// lets the receiver refer to a single entry.
ordered_json item_json(const NameField& f) {
  return ordered_json{{"id", f.id},
                      {"first_name", opt_json(f.first_name)},
                      {"last_name", opt_json(f.last_name)},
                      {"middle_name", opt_json(f.middle_name)},
                      {"prefix", opt_json(f.prefix)},
                      {"suffix", opt_json(f.suffix)},
                      {"nickname", opt_json(f.nickname)},
                      {"phonetic_first", opt_json(f.phonetic_first)},
                      {"phonetic_last", opt_json(f.phonetic_last)},
                      {"phonetic_middle", opt_json(f.phonetic_middle)}};
}
ordered_json item_json(const PhoneField& f) {
  return ordered_json{{"id", f.id},
                      {"label", labels::json_name(f.label)},
                      {"label_name", opt_json(f.label_name)},
                      {"number", f.number}};
}
ordered_json item_json(const EmailField& f) {
  return ordered_json{{"id", f.id},
                      {"label", labels::json_name(f.label)},
                      {"label_name", opt_json(f.label_name)},
                      {"address", f.address}};
}
ordered_json item_json(const AddressField& f) {
  return ordered_json{{"id", f.id},
                      {"label", labels::json_name(f.label)},
                      {"label_name", opt_json(f.label_name)},
                      {"formatted", opt_json(f.formatted)},
                      {"street", opt_json(f.street)},
                      {"city", opt_json(f.city)},
                      {"region", opt_json(f.region)},
                      {"postcode", opt_json(f.postcode)},
                      {"country", opt_json(f.country)},
                      {"pobox", opt_json(f.pobox)}};
}
ordered_json item_json(const OrganizationField& f) {
  return ordered_json{{"id", f.id},
                      {"company", opt_json(f.company)},
                      {"department", opt_json(f.department)},
                      {"title", opt_json(f.title)},
                      {"office_location", opt_json(f.office_location)},
                      {"yomi_company", opt_json(f.yomi_company)}};
}
ordered_json item_json(const ImField& f) {
  return ordered_json{{"id", f.id},
                      {"label", labels::json_name(f.label)},
                      {"label_name", opt_json(f.label_name)},
                      {"handle", f.handle},
                      {"protocol", opt_json(f.protocol)}};
}
ordered_json item_json(const EventDateField& f) {
  return ordered_json{{"id", f.id},
                      {"label", labels::json_name(f.label)},
                      {"label_name", opt_json(f.label_name)},
                      {"date", f.date}};
}
ordered_json item_json(const RelationField& f) {
  return ordered_json{{"id", f.id},
                      {"label", labels::json_name(f.label)},
                      {"label_name", opt_json(f.label_name)},
                      {"name", f.name}};
}
ordered_json item_json(const WebsiteField& f) {
  return ordered_json{{"id", f.id},
                      {"label", labels::json_name(f.label)},
                      {"label_name", opt_json(f.label_name)},
                      {"url", f.url}};
}
ordered_json item_json(const NoteField& f) { return ordered_json{{"id", f.id}, {"content", f.content}}; }
ordered_json item_json(const BusinessField& f) {
  return ordered_json{{"id", f.id},
                      {"account_name", opt_json(f.account_name)},
                      {"customer_id", opt_json(f.customer_id)},
                      {"government_id", opt_json(f.government_id)}};
}

// The item_json overload for a new field type has to be declared above this template, because
// overloads in an unnamed namespace are not found later through the argument's type. An empty list
// becomes an empty array, not null.
template <typename T>
ordered_json list_json(const std::vector<T>& items) {
  ordered_json out = ordered_json::array();
  for (const auto& item : items) out.push_back(item_json(item));
  return out;
}
template <typename T>
ordered_json single_json(const std::optional<T>& item) {
  return item ? item_json(*item) : ordered_json(nullptr);
}

// Makes an owned copy of the label text for the field inputs.
std::string stored(std::string_view s) { return std::string(s); }

}  // namespace

// Repeatable types are appended in the order the rows arrive, with duplicates kept; name,
// organization and business are assigned, so a later row replaces an earlier one. A mime_type not
// listed here adds nothing. The structs are filled by position, so reordering their members would
// put values in the wrong place without a compile error wherever the types agree.
void FieldCollector::collect(const RawContactData& row) {
  const auto& d = row.data;
  const std::string& kind = row.mime_type;
  // Slot 0 holds the main value for the types that check this flag, and the check must precede
  // *d[0], which may not be read when the slot is NULL. The remaining types do not depend on slot
  // 0 and are kept without it.
  const bool value_missing = !has_value(d[0]);
  if (kind == "phone") {
    if (value_missing) return;
    // Rows stored before numbers and dates were read into one form are shown in it too.
    phones.push_back({value_forms::phone_number(*d[0]), labels::phone_from_str(label_or_other(d[1])), d[2], row.id});
  } else if (kind == "email") {
    if (value_missing) return;
    emails.push_back({*d[0], labels::email_from_str(label_or_other(d[1])), d[2], row.id});
  } else if (kind == "event_date") {
    if (value_missing) return;
    event_dates.push_back(
        {value_forms::event_date(*d[0]), labels::event_date_from_str(label_or_other(d[1])), d[2], row.id});
  } else if (kind == "relation") {
    if (value_missing) return;
    relations.push_back({*d[0], labels::relation_from_str(label_or_other(d[1])), d[2], row.id});
  } else if (kind == "website") {
    if (value_missing) return;
    websites.push_back({*d[0], labels::website_from_str(label_or_other(d[1])), d[2], row.id});
  } else if (kind == "im") {
    if (value_missing) return;
    // Slot 3 is placed ahead of slot 2 here, unlike the types above where slot 2 follows the label
    // directly.
    im_addresses.push_back({*d[0], labels::im_from_str(label_or_other(d[1])), d[3], d[2], row.id});
  } else if (kind == "note") {
    if (value_missing) return;
    notes.push_back({*d[0], row.id});
  } else if (kind == "address") {
    // Addresses share the email label set, so "mobile" would become Other. A row with every slot
    // NULL still yields an address, since no value check applies.
    addresses.push_back(
        {labels::email_from_str(label_or_other(d[1])), d[8], d[0], d[2], d[3], d[4], d[5], d[6], d[7], row.id});
  } else if (kind == "name") {
    // Slot 0 is not read for a name, and slot 9 is taken out of sequence between slots 5 and 6;
    // the order follows the struct, not the storage.
    name = NameField{d[1], d[2], d[3], d[4], d[5], d[9], d[6], d[7], d[8], row.id};
  } else if (kind == "organization") {
    organization = OrganizationField{d[0], d[1], d[2], d[3], d[4], row.id};
  } else if (kind == "business") {
    business = BusinessField{d[0], d[1], d[2], row.id};
  }
}

// Rebuilds the inputs from the collected fields, always in the same order of types. Row ids are
// left out, so the result describes content and not particular rows. Values appear as collect left
// them: a label stored as "cell" comes out as "mobile", and phone numbers and dates in their
// converted form.
std::vector<fields::ContactFieldInput> ContactDetail::to_field_inputs() const {
  std::vector<fields::ContactFieldInput> out;
  // The alias keeps the member apart from the namespace of the same name; in fields::Name below,
  // the lookup before :: skips variables and finds the namespace.
  const auto& f = fields;
  // Absent single fields add no input at all, rather than one with empty members.
  if (f.name) {
    const auto& n = *f.name;
    out.emplace_back(fields::Name{n.first_name, n.last_name, n.middle_name, n.prefix, n.suffix, n.nickname,
                                  n.phonetic_first, n.phonetic_last, n.phonetic_middle});
  }
  for (const auto& p : f.phones) out.emplace_back(fields::Phone{stored(labels::as_str(p.label)), p.label_name, p.number});
  for (const auto& e : f.emails) {
    out.emplace_back(fields::Email{stored(labels::as_str(e.label)), e.label_name, e.address});
  }
  for (const auto& a : f.addresses) {
    out.emplace_back(fields::Address{stored(labels::as_str(a.label)), a.label_name, a.formatted, a.street, a.city,
                                     a.region, a.postcode, a.country, a.pobox});
  }
  if (f.organization) {
    const auto& o = *f.organization;
    out.emplace_back(fields::Organization{o.company, o.department, o.title, o.office_location, o.yomi_company});
  }
  for (const auto& i : f.im_addresses) {
    out.emplace_back(fields::Im{stored(labels::as_str(i.label)), i.label_name, i.handle, i.protocol});
  }
  for (const auto& e : f.event_dates) {
    out.emplace_back(fields::EventDate{stored(labels::as_str(e.label)), e.label_name, e.date});
  }
  for (const auto& r : f.relations) {
    out.emplace_back(fields::Relation{stored(labels::as_str(r.label)), r.label_name, r.name});
  }
  for (const auto& w : f.websites) {
    out.emplace_back(fields::Website{stored(labels::as_str(w.label)), w.label_name, w.url});
  }
  for (const auto& n : f.notes) out.emplace_back(fields::Note{n.content});
  if (f.business) {
    const auto& b = *f.business;
    out.emplace_back(fields::Business{b.account_name, b.customer_id, b.government_id});
  }
  return out;
}

// Flattens the nested fields into the contact's own object, so name, phones and the others sit
// beside id and etag. Every key is present whatever the contact holds: null for an absent single
// value, an empty array for an empty list.
ordered_json to_json(const ContactDetail& c) {
  const auto& f = c.fields;
  return ordered_json{{"id", c.id},
                      {"address_book_id", c.address_book_id},
                      {"account_id", c.account_id},
                      {"uid", c.uid},
                      {"server_id", opt_json(c.server_id)},
                      {"etag", opt_json(c.etag)},
                      {"url", opt_json(c.url)},
                      {"display_name", opt_json(c.display_name)},
                      {"display_name_alt", opt_json(c.display_name_alt)},
                      {"sort_key", opt_json(c.sort_key)},
                      {"sort_key_alt", opt_json(c.sort_key_alt)},
                      {"picture_url", opt_json(c.picture_url)},
                      {"photo_base64", opt_json(c.photo_base64)},
                      {"photo_mime", opt_json(c.photo_mime)},
                      {"file_as", opt_json(c.file_as)},
                      {"has_phone", c.has_phone()},
                      {"has_email", c.has_email()},
                      {"starred", c.starred},
                      {"categories", opt_json(c.categories)},
                      {"created_at", c.created_at},
                      {"updated_at", c.updated_at},
                      {"push_status", caldav::to_json(c.push_status)},
                      {"name", single_json(f.name)},
                      {"phones", list_json(f.phones)},
                      {"emails", list_json(f.emails)},
                      {"addresses", list_json(f.addresses)},
                      {"organization", single_json(f.organization)},
                      {"im_addresses", list_json(f.im_addresses)},
                      {"event_dates", list_json(f.event_dates)},
                      {"relations", list_json(f.relations)},
                      {"websites", list_json(f.websites)},
                      {"notes", list_json(f.notes)},
                      {"business", single_json(f.business)}};
}

ordered_json to_json(const AddressBook& b) {
  return ordered_json{{"id", b.id},
                      {"account_id", b.account_id},
                      {"name", b.name},
                      {"ctag", opt_json(b.ctag)},
                      {"url", b.url},
                      {"is_sync", b.is_sync},
                      {"is_shared", b.is_shared},
                      {"is_default", b.is_default},
                      {"folder_type", opt_json(b.folder_type)},
                      {"created_at", b.created_at},
                      {"updated_at", b.updated_at}};
}

// Uses the same key names as the full contact for the few values it carries, so a reader can treat
// both alike for these.
ordered_json to_json(const ContactLite& l) {
  return ordered_json{{"id", l.id},
                      {"display_name", opt_json(l.display_name)},
                      {"picture_url", opt_json(l.picture_url)},
                      {"photo_base64", opt_json(l.photo_base64)},
                      {"photo_mime", opt_json(l.photo_mime)}};
}

}  // namespace brimlet::contacts::models
