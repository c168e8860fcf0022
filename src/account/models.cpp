/*
 * Turns account records into JSON and JSON requests into structs. Writing builds ordered objects,
 * in which an absent optional becomes null and a server setting is nested by the same overloads
 * that write it alone. Reading goes through one checked member reader, which the create request
 * uses in its required form and the update request in its optional form. The readers return an
 * error text, so an empty optional means success. They check presence and JSON type only, not
 * whether a text is empty or a port is in range.
 */
#include "account/models.h"

#include <nlohmann/json.hpp>

#include "json_input/json_input.h"

namespace brimlet::account::models {
namespace {

using Json = nlohmann::json;
using Record = nlohmann::ordered_json;  // the records' members stay in field order

Record optional_text(const std::optional<std::string>& value) { return value ? Record(*value) : Record(nullptr); }

// The unqualified to_json call picks the overload for T from this namespace. It replaces the fresh
// null record with an object.
template <typename T>
Record optional_record(const std::optional<T>& value) {
  if (!value) return Record(nullptr);
  Record out;
  to_json(out, *value);
  return out;
}

// Reads one member: absent gives nullopt (or a failure when required), a wrong type always fails.
template <typename T>
std::optional<std::string> read_member(const Json& in, const char* key, bool required, std::optional<T>& out) {
  auto it = in.find(key);
  // A null counts as absent for an optional member, so sending null for "color" leaves the stored
  // colour unchanged and does not clear it. For a required member null goes on to the type check
  // and fails there as an invalid type, not as a missing field.
  if (it == in.end() || (!required && it->is_null())) {
    if (required) return std::string("missing field `") + key + "`";
    return std::nullopt;
  }
  bool fits = false;
  // Checked before get(), because the library would convert between number types without
  // complaint, such as cutting off a fraction. A number for which signed_64 gives no value is
  // refused instead.
  if constexpr (std::is_same_v<T, std::string>) fits = it->is_string();
  else if constexpr (std::is_same_v<T, bool>) fits = it->is_boolean();
  else fits = json_input::signed_64(*it).has_value();
  if (!fits) return std::string("invalid type for field `") + key + "`";
  out = it->get<T>();
  return std::nullopt;
}

// Dereferencing is valid because a required read either fails or fills the value. On failure the
// target keeps what it had.
template <typename T>
std::optional<std::string> read_required(const Json& in, const char* key, T& out) {
  std::optional<T> value;
  if (auto failed = read_member(in, key, true, value)) return failed;
  out = std::move(*value);
  return std::nullopt;
}

}  // namespace

// The order of the assignments is the order of the keys in the output, because Record keeps
// insertion order. Starting from a new object drops whatever the target held before.
void to_json(Record& out, const ServerConfig& s) {
  out = Record::object();
  out["id"] = s.id;
  out["account_id"] = s.account_id;
  out["server_type"] = s.server_type;
  out["host"] = s.host;
  out["port"] = s.port;
  out["security"] = s.security;
  out["username"] = s.username;
  out["created_at"] = s.created_at;
  out["updated_at"] = s.updated_at;
}

void to_json(Record& out, const Account& a) {
  out = Record::object();
  out["id"] = a.id;
  out["email"] = a.email;
  out["display_name"] = a.display_name;
  out["provider"] = a.provider;
  out["auth_type"] = a.auth_type;
  out["is_default"] = a.is_default;
  out["is_main"] = a.is_main;
  out["avatar_url"] = optional_text(a.avatar_url);
  out["color"] = optional_text(a.color);
  out["calendar_sync_enabled"] = a.calendar_sync_enabled;
  out["contact_sync_enabled"] = a.contact_sync_enabled;
  out["mail_sync_enabled"] = a.mail_sync_enabled;
  out["todo_sync_enabled"] = a.todo_sync_enabled;
  out["sync_interval_secs"] = a.sync_interval_secs;
  out["has_caldav"] = a.has_caldav;
  out["has_carddav"] = a.has_carddav;
  out["register_identity"] = a.register_identity;
  out["imap"] = optional_record(a.imap);
  out["smtp"] = optional_record(a.smtp);
  out["created_at"] = a.created_at;
  out["updated_at"] = a.updated_at;
}

// All reads run, in the order written, before the loop looks at the first result. The earliest
// failure in that order is returned: with "email" missing and "imap_port" given as text, the
// answer names "email". On failure the members that did fit are already in the request, so it
// should not be used.
std::optional<std::string> read_create_request(const Json& in, CreateAccountRequest& r) {
  if (!in.is_object()) return std::string("expected an object");
  for (auto failed : {read_required(in, "email", r.email), read_required(in, "display_name", r.display_name),
                      read_required(in, "imap_host", r.imap_host), read_required(in, "imap_port", r.imap_port),
                      read_required(in, "imap_security", r.imap_security),
                      read_required(in, "imap_username", r.imap_username),
                      read_required(in, "imap_password", r.imap_password), read_required(in, "smtp_host", r.smtp_host),
                      read_required(in, "smtp_port", r.smtp_port), read_required(in, "smtp_security", r.smtp_security),
                      read_required(in, "smtp_username", r.smtp_username),
                      read_required(in, "smtp_password", r.smtp_password)}) {
    if (failed) return failed;
  }
  return std::nullopt;
}

// Nothing is required, so an empty object is accepted and leaves every member unset, which
// update_account takes as no change. Unknown keys are ignored. A wrong type still refuses the
// request, with the other members possibly filled.
std::optional<std::string> read_update_request(const Json& in, UpdateAccountRequest& r) {
  if (!in.is_object()) return std::string("expected an object");
  for (auto failed :
       {read_member(in, "email", false, r.email), read_member(in, "display_name", false, r.display_name),
        read_member(in, "color", false, r.color),
        read_member(in, "calendar_sync_enabled", false, r.calendar_sync_enabled),
        read_member(in, "contact_sync_enabled", false, r.contact_sync_enabled),
        read_member(in, "mail_sync_enabled", false, r.mail_sync_enabled),
        read_member(in, "todo_sync_enabled", false, r.todo_sync_enabled),
        read_member(in, "imap_host", false, r.imap_host), read_member(in, "imap_port", false, r.imap_port),
        read_member(in, "imap_security", false, r.imap_security),
        read_member(in, "imap_username", false, r.imap_username),
        read_member(in, "imap_password", false, r.imap_password), read_member(in, "smtp_host", false, r.smtp_host),
        read_member(in, "smtp_port", false, r.smtp_port), read_member(in, "smtp_security", false, r.smtp_security),
        read_member(in, "smtp_username", false, r.smtp_username),
        read_member(in, "smtp_password", false, r.smtp_password)}) {
    if (failed) return failed;
  }
  return std::nullopt;
}

}  // namespace brimlet::account::models
