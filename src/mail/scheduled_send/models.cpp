/*
 * Converts between JSON and the scheduled-send records in both directions. The readers check that
 * the value is an object, then take the fields one by one and stop at the first bad one, returning
 * its error text instead of throwing. They serve both the service's answers, through the
 * envelope's payload reader, and the inputs and parameters of the calls. The writers go the other
 * way and keep a fixed key order with explicit nulls.
 */
#include "mail/scheduled_send/models.h"

#include <nlohmann/json.hpp>

#include "json_input/record_fields.h"

namespace brimlet::mail::scheduled_send::models {
namespace {

namespace f = json_input::fields;
using Ordered = nlohmann::ordered_json;

// Run before any field is read, so that a value of the wrong shape is reported under the record's
// name and not as a missing field.
std::expected<void, std::string> object_of(const nlohmann::json& value, const char* record) {
  if (value.is_object()) return {};
  return std::unexpected(std::string("invalid type: expected struct ") + record);
}

// The whole message as a JSON array of integers 0 to 255.
f::Read<std::string> byte_list(const nlohmann::json& value, const char* key) {
  if (!value.is_array()) return std::unexpected(f::wrong_type(key, "a sequence"));
  std::string bytes;
  bytes.reserve(value.size());
  for (const auto& element : value) {
    // One bad element fails the whole list: [72, 105] gives the two bytes of "Hi", while [72, 256]
    // is an error and yields no partial message.
    auto n = f::whole_number(element, 0, 255);
    if (!n) return std::unexpected(std::string("invalid value in `") + key + "`: expected an integer 0 to 255");
    // The cast goes through unsigned char so that values from 128 to 255 keep their bit pattern.
    // The string is a byte container here and may hold zero bytes.
    bytes.push_back(static_cast<char>(static_cast<unsigned char>(*n)));
  }
  return bytes;
}

// Absent and null both mean no message, while an empty array gives a message that is present with
// zero bytes.
f::Read<std::optional<std::string>> opt_byte_list(const nlohmann::json& object, const char* key) {
  const auto* v = f::member(object, key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  auto bytes = byte_list(*v, key);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::optional<std::string>(std::move(*bytes));
}

// An absent text is written as null, so its key still appears in the output.
Ordered opt_json(const std::optional<std::string>& text) { return text ? Ordered(*text) : Ordered(nullptr); }

Ordered recipients_json(const std::vector<ScheduledRecipient>& list) {
  Ordered out = Ordered::array();
  for (const auto& r : list) {
    Ordered one = Ordered::object();
    one["email"] = r.email;
    one["name"] = r.name;
    out.push_back(std::move(one));
  }
  return out;
}

}  // namespace

// Evaluates expr once, then either returns its error from the enclosing function or moves the
// value into target. It therefore fits only in functions returning std::expected with a string
// error. The braces give each use its own `got`, so uses can follow one another.
#define BRIMLET_SCHEDULED_TAKE(target, expr)                  \
  {                                                           \
    auto got = (expr);                                        \
    if (!got) return std::unexpected(std::move(got.error())); \
    target = std::move(*got);                                 \
  }

// Accepts two shapes: an array of exactly two strings, or an object. An array of one or three
// items, or one with a null name, is an error and is not tried as an object.
std::expected<ScheduledRecipient, std::string> read_scheduled_recipient(const nlohmann::json& value) {
  ScheduledRecipient r;
  // The tuple form: [email, name].
  if (value.is_array()) {
    if (value.size() != 2 || !value[0].is_string() || !value[1].is_string())
      return std::unexpected(std::string("invalid length or type: expected struct ScheduledRecipient"));
    return ScheduledRecipient{value[0].get<std::string>(), value[1].get<std::string>()};
  }
  if (auto ok = object_of(value, "ScheduledRecipient"); !ok) return std::unexpected(ok.error());
  BRIMLET_SCHEDULED_TAKE(r.email, f::text_or_empty(value, "email"));
  BRIMLET_SCHEDULED_TAKE(r.name, f::text_or_empty(value, "name"));
  return r;
}

// Only null is turned into an empty list; a value of any other kind goes to the element reader,
// which gets the key for its error text.
std::expected<std::vector<ScheduledRecipient>, std::string> null_as_empty_vec(const nlohmann::json& value,
                                                                             const char* key) {
  if (value.is_null()) return std::vector<ScheduledRecipient>{};
  return f::elements<ScheduledRecipient>(value, key, read_scheduled_recipient);
}

// The id, subject, scheduled time and status are read as required texts, the snippet and sender
// fields as optional ones.
std::expected<ScheduledEmail, std::string> read_scheduled_email(const nlohmann::json& value) {
  if (auto ok = object_of(value, "ScheduledEmail"); !ok) return std::unexpected(ok.error());
  ScheduledEmail e;
  BRIMLET_SCHEDULED_TAKE(e.id, f::text(value, "id"));
  BRIMLET_SCHEDULED_TAKE(e.subject, f::text(value, "subject"));
  BRIMLET_SCHEDULED_TAKE(e.snippet, f::opt_text(value, "snippet"));
  BRIMLET_SCHEDULED_TAKE(e.from_name, f::opt_text(value, "from_name"));
  BRIMLET_SCHEDULED_TAKE(e.from_email, f::opt_text(value, "from_email"));
  // The three recipient lists share one rule through pointers to their fields: an absent key
  // leaves the list empty, and null makes it empty too, so the two cannot be told apart
  // afterwards.
  for (auto [key, target] : {std::pair{"to_list", &e.to_list}, std::pair{"cc_list", &e.cc_list},
                             std::pair{"bcc_list", &e.bcc_list}}) {
    const auto* list = f::member(value, key);
    if (!list) continue;
    BRIMLET_SCHEDULED_TAKE(*target, null_as_empty_vec(*list, key));
  }
  BRIMLET_SCHEDULED_TAKE(e.scheduled_time, f::text(value, "scheduled_time"));
  BRIMLET_SCHEDULED_TAKE(e.status, f::text(value, "status"));
  return e;
}

// The name "data" is for error texts, since the array being read is the envelope's data member.
std::expected<std::vector<ScheduledEmail>, std::string> read_scheduled_emails(const nlohmann::json& value) {
  return f::elements<ScheduledEmail>(value, "data", read_scheduled_email);
}

// Used for an input that arrives as JSON; create_scheduled_email_from_draft fills the same struct
// directly and does not pass through these checks.
std::expected<CreateScheduledEmailInput, std::string> read_create_input(const nlohmann::json& value) {
  if (auto ok = object_of(value, "CreateScheduledEmailInput"); !ok) return std::unexpected(ok.error());
  CreateScheduledEmailInput in;
  BRIMLET_SCHEDULED_TAKE(in.scheduled_time, f::text(value, "scheduled_time"));
  // Looked up by hand so that an absent key is reported as missing, while a null reaches byte_list
  // and is reported as the wrong type.
  const auto* bytes = f::member(value, "eml_bytes");
  if (!bytes) return std::unexpected(f::missing("eml_bytes"));
  BRIMLET_SCHEDULED_TAKE(in.eml_bytes, byte_list(*bytes, "eml_bytes"));
  BRIMLET_SCHEDULED_TAKE(in.eml_filename, f::text(value, "eml_filename"));
  BRIMLET_SCHEDULED_TAKE(in.snippet, f::opt_text(value, "snippet"));
  BRIMLET_SCHEDULED_TAKE(in.bcc, f::opt_list<ScheduledRecipient>(value, "bcc", read_scheduled_recipient));
  BRIMLET_SCHEDULED_TAKE(in.send_mode, f::opt_text(value, "send_mode"));
  // Absent and null options both leave the field unset. The macro expands to a block, so it can be
  // the body of this if, but an else could not follow its semicolon.
  if (const auto* options = f::member(value, "secure_options"); options && !options->is_null())
    BRIMLET_SCHEDULED_TAKE(in.secure_options, secure_mail::models::read_secure_mail_options(*options));
  return in;
}

// Every field is optional, so an empty object is accepted and gives an input with nothing set.
std::expected<UpdateScheduledEmailInput, std::string> read_update_input(const nlohmann::json& value) {
  if (auto ok = object_of(value, "UpdateScheduledEmailInput"); !ok) return std::unexpected(ok.error());
  UpdateScheduledEmailInput in;
  BRIMLET_SCHEDULED_TAKE(in.scheduled_time, f::opt_text(value, "scheduled_time"));
  BRIMLET_SCHEDULED_TAKE(in.eml_bytes, opt_byte_list(value, "eml_bytes"));
  BRIMLET_SCHEDULED_TAKE(in.eml_filename, f::opt_text(value, "eml_filename"));
  BRIMLET_SCHEDULED_TAKE(in.status, f::opt_text(value, "status"));
  BRIMLET_SCHEDULED_TAKE(in.snippet, f::opt_text(value, "snippet"));
  BRIMLET_SCHEDULED_TAKE(in.bcc, f::opt_list<ScheduledRecipient>(value, "bcc", read_scheduled_recipient));
  return in;
}

// A filter that was not given stays unset, with no default filled in here.
std::expected<ListParams, std::string> read_list_params(const nlohmann::json& value) {
  if (auto ok = object_of(value, "ListParams"); !ok) return std::unexpected(ok.error());
  ListParams p;
  BRIMLET_SCHEDULED_TAKE(p.skip, f::opt_int64(value, "skip"));
  BRIMLET_SCHEDULED_TAKE(p.limit, f::opt_int64(value, "limit"));
  BRIMLET_SCHEDULED_TAKE(p.order_by, f::opt_text(value, "order_by"));
  BRIMLET_SCHEDULED_TAKE(p.order_dir, f::opt_text(value, "order_dir"));
  BRIMLET_SCHEDULED_TAKE(p.status, f::opt_text(value, "status"));
  BRIMLET_SCHEDULED_TAKE(p.sender_email, f::opt_text(value, "sender_email"));
  return p;
}

std::expected<SearchParams, std::string> read_search_params(const nlohmann::json& value) {
  if (auto ok = object_of(value, "SearchParams"); !ok) return std::unexpected(ok.error());
  SearchParams p;
  BRIMLET_SCHEDULED_TAKE(p.query, f::opt_text(value, "query"));
  BRIMLET_SCHEDULED_TAKE(p.skip, f::opt_int64(value, "skip"));
  BRIMLET_SCHEDULED_TAKE(p.limit, f::opt_int64(value, "limit"));
  return p;
}
#undef BRIMLET_SCHEDULED_TAKE

// Keys come out in the order they are assigned, because ordered_json keeps insertion order; moving
// a line changes the output text. Recipient lists are written as arrays even when empty.
nlohmann::ordered_json scheduled_email_json(const ScheduledEmail& e) {
  Ordered out = Ordered::object();
  out["id"] = e.id;
  out["subject"] = e.subject;
  out["snippet"] = opt_json(e.snippet);
  out["from_name"] = opt_json(e.from_name);
  out["from_email"] = opt_json(e.from_email);
  out["to_list"] = recipients_json(e.to_list);
  out["cc_list"] = recipients_json(e.cc_list);
  out["bcc_list"] = recipients_json(e.bcc_list);
  out["scheduled_time"] = e.scheduled_time;
  out["status"] = e.status;
  return out;
}

nlohmann::ordered_json scheduled_emails_json(const std::vector<ScheduledEmail>& emails) {
  Ordered out = Ordered::array();
  for (const auto& e : emails) out.push_back(scheduled_email_json(e));
  return out;
}

// Gives compact JSON on one line, "[]" for no recipients. The replace handler matters for names or
// addresses with broken UTF-8: the bad bytes become replacement characters, where the default
// handler would throw.
std::string recipients_text(const std::vector<ScheduledRecipient>& recipients) {
  return recipients_json(recipients).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace brimlet::mail::scheduled_send::models
