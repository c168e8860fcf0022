/*
 * Turns the decoded JSON of a chart into typed records, strict about the outline and lenient about
 * single entries. read_payload first settles where the lists are, in an object by key or in an
 * array by position, and notes them in RawLists as pointers into the caller's document. Only an
 * accepted outline goes on to the entry readers, which return nullopt for an entry lacking what it
 * needs, and the loops then leave it out. The result owns its strings, so the JSON may be
 * discarded afterwards.
 */
#include "orgchart/payload.h"

#include <nlohmann/json.hpp>

#include <charconv>

#include "json_input/json_input.h"

namespace brimlet::orgchart::client {
namespace {

using nlohmann::json;

// The pointer aims into `value` and holds only while that document lives unchanged. A non-object
// gives nullptr instead of an exception, so callers may probe entries of any type. A key holding
// JSON null still gives a pointer, which is why callers check the type as well.
const json* orgchart_member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// Accepts an optional sign followed by ASCII digits over the entire text, so "12 ", "1.5" and a
// lone "-" all give nullopt.
std::optional<std::int64_t> orgchart_parse_i64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t start = 0;
  if (text[0] == '+' || text[0] == '-') start = 1;
  if (start == text.size()) return std::nullopt;
  // Without this scan "+-5" would pass: the plus is skipped below and from_chars would then accept
  // "-5".
  for (std::size_t i = start; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  std::int64_t out = 0;
  // from_chars understands a leading minus but not a plus, so "+42" is parsed from the "4" and
  // "-42" from its sign.
  const char* first = text.data() + (text[0] == '+' ? 1 : 0);
  auto [ptr, ec] = std::from_chars(first, text.data() + text.size(), out);
  // The error code catches overflow: "9223372036854775808", one above the 64-bit maximum, gives
  // nullopt and is not clamped.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return out;
}

// A missing key and a value signed_64 cannot convert both become 0, so callers cannot tell them
// from a real 0.
std::int64_t orgchart_int_or_zero(const json& value, std::string_view key) {
  const json* v = orgchart_member(value, key);
  if (!v) return 0;
  return json_input::signed_64(*v).value_or(0);
}

// Only user_id is required. Whether that user exists is not checked here; upsert_snapshot compares
// it with the users of the same snapshot.
std::optional<models::OrgChartDepartmentMember> read_member(const json& entry) {
  auto user_id = v_str(entry, "user_id");
  if (!user_id) return std::nullopt;
  models::OrgChartDepartmentMember m;
  m.user_id = std::move(*user_id);
  m.position = orgchart_int_or_zero(entry, "position");
  m.job_title_id = v_opt_job_id(entry, "jobtitle_id", "job_title_id");
  m.job_position_id = v_opt_job_id(entry, "jobposition_id", "job_position_id");
  return m;
}

std::optional<models::OrgChartDepartment> read_department(const json& entry) {
  auto id = v_str(entry, "id");
  if (!id) return std::nullopt;
  models::OrgChartDepartment d;
  d.id = std::move(*id);
  if (const json* name = orgchart_member(entry, "name"); name && name->is_string()) d.name = name->get<std::string>();
  // A missing parent, "", "0" and the number 0 all leave parent_id unset, which marks a top-level
  // department. Other numbers become text, so a parent of 12 matches the id "12" that v_str makes
  // from a numeric id.
  if (const json* parent = orgchart_member(entry, "parent_id")) {
    if (parent->is_string()) {
      auto text = parent->get<std::string>();
      if (!text.empty() && text != "0") d.parent_id = std::move(text);
    } else if (auto n = json_input::signed_64(*parent); n && *n != 0) {
      d.parent_id = std::to_string(*n);
    }
  }
  d.position = orgchart_int_or_zero(entry, "position");
  d.description = v_opt_str(entry, "description");
  // An unreadable member is dropped alone; the department and its other members stay.
  if (const json* members = orgchart_member(entry, "members"); members && members->is_array()) {
    for (const auto& m : *members)
      if (auto member = read_member(m)) d.members.push_back(std::move(*member));
  }
  return d;
}

bool orgchart_non_blank(const json* v) {
  if (!v || !v->is_string()) return false;
  const auto& s = v->get_ref<const std::string&>();
  return s.find_first_not_of(" \t\r\n\f\v") != std::string::npos;
}

std::optional<models::OrgChartEmail> read_email(const json& entry) {
  if (!entry.is_object()) return std::nullopt;
  // "email" is tried only when "address" is absent. An "address" of the wrong type drops the entry
  // even if "email" holds text.
  const json* address = orgchart_member(entry, "address");
  if (!address) address = orgchart_member(entry, "email");
  if (!address || !address->is_string()) return std::nullopt;
  models::OrgChartEmail e;
  e.address = address->get<std::string>();
  if (const json* type = orgchart_member(entry, "type"); type && type->is_string()) e.type = type->get<std::string>();
  if (const json* primary = orgchart_member(entry, "primary"); primary && primary->is_boolean())
    e.primary = primary->get<bool>();
  return e;
}

std::optional<models::OrgChartUser> read_user(const json& entry) {
  auto id = v_str(entry, "id");
  if (!id) return std::nullopt;
  const json* account = orgchart_member(entry, "account");
  if (!account) account = orgchart_member(entry, "email");
  if (!account || !account->is_string()) return std::nullopt;
  models::OrgChartUser u;
  u.id = std::move(*id);
  u.account = account->get<std::string>();
  const json* name = orgchart_member(entry, "display_name");
  if (!name) name = orgchart_member(entry, "name");
  // A missing or non-string name falls back to the account, while an empty string is kept as the
  // name.
  u.display_name = name && name->is_string() ? name->get<std::string>() : u.account;
  u.given_name = v_opt_str(entry, "given_name");
  u.family_name = v_opt_str(entry, "family_name");
  const json* default_photo = orgchart_member(entry, "is_use_default_photo");
  const bool uses_default = default_photo && default_photo->is_boolean() && default_photo->get<bool>();
  const json* url = orgchart_member(entry, "profile_photo_url");
  // The URL is kept only if the default-photo flag is not true and both URL and hash hold
  // something other than whitespace. The hash serves as a condition and is not stored. The first
  // blank test also guarantees that `url` is not null when it is read.
  if (!uses_default && orgchart_non_blank(url) && orgchart_non_blank(orgchart_member(entry, "profile_photo_hash")))
    u.profile_photo_url = url->get<std::string>();
  // An "emails" array is taken as it stands, even when empty. Only if it is missing or no array
  // does the account become the single, primary address.
  if (const json* emails = orgchart_member(entry, "emails"); emails && emails->is_array()) {
    for (const auto& e : *emails)
      if (auto email = read_email(e)) u.emails.push_back(std::move(*email));
  } else {
    u.emails.push_back({u.account, std::nullopt, true});
  }
  u.phones = parse_phone_array(orgchart_member(entry, "phones"));
  u.mobiles = parse_phone_array(orgchart_member(entry, "mobiles"));
  // The first key with an object that has a string name wins. An unusable "jobposition" does not
  // stop the search, and an id that cannot be read leaves the position with its name alone.
  for (std::string_view key : {"jobposition", "job_position"}) {
    const json* position = orgchart_member(entry, key);
    if (!position || !position->is_object()) continue;
    const json* pname = orgchart_member(*position, "name");
    if (!pname || !pname->is_string()) continue;
    models::OrgChartJobPosition p;
    p.name = pname->get<std::string>();
    if (const json* pid = orgchart_member(*position, "id")) p.id = json_input::signed_64(*pid);
    u.job_position = std::move(p);
    break;
  }
  u.ou = v_opt_str(entry, "ou");
  return u;
}

// Both parts are required here, and the id must convert to an integer, unlike department and user
// ids, which are text.
std::optional<models::OrgChartIdName> read_id_name(const json& entry) {
  const json* id = orgchart_member(entry, "id");
  const json* name = orgchart_member(entry, "name");
  if (!id || !name || !name->is_string()) return std::nullopt;
  auto n = json_input::signed_64(*id);
  if (!n) return std::nullopt;
  return models::OrgChartIdName{*n, name->get<std::string>()};
}

// Borrowed pointers into the payload; null means the list was absent and is read as empty.
struct RawLists {
  const json* departments = nullptr;
  const json* users = nullptr;
  const json* job_titles = nullptr;
  const json* job_positions = nullptr;
};

const char* orgchart_type_text(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "a sequence";
    case json::value_t::object: return "a map";
    // Signed, unsigned and floating-point values are separate types in the library and share this
    // wording.
    default: return "a number";
  }
}

// One list under one of its names; both names, or a value that is not an array, refuse the outline.
bool take_list(const json& object, std::string_view a, std::string_view b, const json*& out, std::string* why) {
  const json* first = orgchart_member(object, a);
  // An empty `b` means the list has one name only. If no name is present, `out` becomes null and
  // the call succeeds.
  const json* second = b.empty() ? nullptr : orgchart_member(object, b);
  if (first && second) {
    if (why) *why = "duplicate field `" + std::string(b) + "`";
    return false;
  }
  const json* chosen = first ? first : second;
  // JSON null counts as a wrong type, not as absence: "users": null is refused with "invalid type:
  // null, expected a sequence for `users`".
  if (chosen && !chosen->is_array()) {
    if (why)
      *why = std::string("invalid type: ") + orgchart_type_text(*chosen) + ", expected a sequence for `" +
             std::string(first ? a : b) + "`";
    return false;
  }
  out = chosen;
  return true;
}

}  // namespace

std::optional<std::string> v_str(const json& value, std::string_view key) {
  const json* v = orgchart_member(value, key);
  if (!v) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  if (auto n = json_input::signed_64(*v)) return std::to_string(*n);
  return std::nullopt;
}

std::optional<std::string> v_opt_str(const json& value, std::string_view key) {
  auto text = v_str(value, key);
  if (text && text->empty()) return std::nullopt;
  return text;
}

// A zero or unparsable value under the first key does not end the search: 0 under `first` and "7"
// under `second` give 7.
std::optional<std::int64_t> v_opt_job_id(const json& value, std::string_view first, std::string_view second) {
  for (std::string_view key : {first, second}) {
    const json* v = orgchart_member(value, key);
    if (!v) continue;
    std::optional<std::int64_t> id;
    if (v->is_string()) id = orgchart_parse_i64(v->get_ref<const std::string&>());
    else id = json_input::signed_64(*v);
    if (id && *id != 0) return id;
  }
  return std::nullopt;
}

// Entries without a string "value" are skipped, and a missing or non-string type becomes "Other".
// A null pointer gives an empty list, so callers can pass a lookup result directly.
std::vector<models::OrgChartPhone> parse_phone_array(const json* value) {
  std::vector<models::OrgChartPhone> out;
  if (!value || !value->is_array()) return out;
  for (const auto& entry : *value) {
    if (!entry.is_object()) continue;
    const json* v = orgchart_member(entry, "value");
    if (!v || !v->is_string()) continue;
    const json* type = orgchart_member(entry, "type");
    out.push_back({type && type->is_string() ? type->get<std::string>() : "Other", v->get<std::string>()});
  }
  return out;
}

// Returns a reference into `answer`, which must therefore outlive its use.
const json& payload_value(const json& answer) {
  if (answer.is_object()) {
    auto it = answer.find("data");
    if (it != answer.end()) return *it;
  }
  return answer;
}

// `mismatch` may be null and is written only on refusal, so its former text survives a success.
ParsedPayload read_payload(const json& payload, std::string* mismatch) {
  RawLists lists;
  if (payload.is_object()) {
    if (!take_list(payload, "departments", "", lists.departments, mismatch) ||
        !take_list(payload, "users", "", lists.users, mismatch) ||
        !take_list(payload, "jobtitles", "job_titles", lists.job_titles, mismatch) ||
        !take_list(payload, "jobpositions", "job_positions", lists.job_positions, mismatch))
      return {};
  } else if (payload.is_array()) {
    if (payload.size() > 4) {
      if (mismatch) *mismatch = "invalid length " + std::to_string(payload.size()) + ", expected fewer elements in array";
      return {};
    }
    // This order gives each array position its meaning: with two elements they are departments and
    // users, and both job lists stay null.
    const json** slots[] = {&lists.departments, &lists.users, &lists.job_titles, &lists.job_positions};
    for (std::size_t i = 0; i < payload.size(); ++i) {
      if (!payload[i].is_array()) {
        if (mismatch) *mismatch = std::string("invalid type: ") + orgchart_type_text(payload[i]) + ", expected a sequence";
        return {};
      }
      *slots[i] = &payload[i];
    }
  } else {
    if (mismatch)
      *mismatch = std::string("invalid type: ") + orgchart_type_text(payload) + ", expected struct ServerOrgChartPayload";
    return {};
  }
  // From here on nothing refuses the payload; unreadable entries only make the lists shorter.
  ParsedPayload out;
  if (lists.departments)
    for (const auto& e : *lists.departments)
      if (auto d = read_department(e)) out.departments.push_back(std::move(*d));
  if (lists.users)
    for (const auto& e : *lists.users)
      if (auto u = read_user(e)) out.users.push_back(std::move(*u));
  if (lists.job_titles)
    for (const auto& e : *lists.job_titles)
      if (auto t = read_id_name(e)) out.job_titles.push_back(std::move(*t));
  if (lists.job_positions)
    for (const auto& e : *lists.job_positions)
      if (auto p = read_id_name(e)) out.job_positions.push_back(std::move(*p));
  return out;
}

}  // namespace brimlet::orgchart::client
