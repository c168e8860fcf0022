/*
 * Turns JSON into compose values and reports the first fault it meets as text.
 * read_compose_request picks each value by key or by position through Fields, hands it to a small
 * reader for its type and stops at the first one refused, so a half-read request is never
 * returned. The list readers build on the entry readers, which is why read_addr_list_text accepts
 * the same address entries as a request does. The last two functions work on single strings and
 * share no state with the rest.
 */
#include "mail/compose/request.h"

#include <nlohmann/json.hpp>

#include <array>

#include "db/encryption.h"
#include "json_input/json_input.h"
#include "mime_parser/mail/text_util.h"

namespace brimlet::mail::compose {
namespace {

using nlohmann::json;
using Fail = std::unexpected<std::string>;

// Booleans and numbers are quoted with their value, while strings, arrays and objects give only
// their kind, so a long body never lands in the text built here.
std::string type_found(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean `" + value.dump() + "`";
    case json::value_t::string: return "string";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "number `" + value.dump() + "`";
  }
}

std::string wrong_type(const json& value, std::string_view expected, std::string_view field) {
  return "invalid type: " + type_found(value) + ", expected " + std::string(expected) + " at `" +
         std::string(field) + "`";
}

std::string missing(std::string_view field) { return "missing field `" + std::string(field) + "`"; }

// Fields of one object, or positions of one array: the value under a key, or null when absent.
struct Fields {
  // A reference, not a copy: the JSON must outlive this and the pointers at() hands out.
  const json& source;
  bool positional;
  // By position the key is ignored, by key the index is; the entry readers always go by key and so
  // pass 0. A null pointer means absent. A JSON null comes back as a pointer to a null value, and
  // the reader decides what that means.
  const json* at(std::string_view key, std::size_t index) const {
    if (positional) return index < source.size() ? &source[index] : nullptr;
    auto it = source.find(key);
    return it == source.end() ? nullptr : &*it;
  }
};

// An absent value and a JSON null both fail, the first as a missing field, the second as a wrong
// type. An empty string passes.
std::expected<std::string, std::string> read_string(const json* value, std::string_view field) {
  if (value == nullptr) return Fail(missing(field));
  if (!value->is_string()) return Fail(wrong_type(*value, "a string", field));
  return value->get<std::string>();
}

// Absent and null both become no value; an empty string stays a value of its own.
std::expected<std::optional<std::string>, std::string> read_opt_string(const json* value, std::string_view field) {
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return Fail(wrong_type(*value, "a string", field));
  return std::optional<std::string>(value->get<std::string>());
}

// The field name serves only when the entry is not an object. A fault inside names the inner key,
// so a cc_addr entry without an email is reported as missing email, not cc_addr.
std::expected<AddrEntry, std::string> read_addr(const json& value, std::string_view field) {
  if (!value.is_object()) return Fail(wrong_type(value, "struct AddrEntry", field));
  Fields f{value, false};
  auto email = read_string(f.at("email", 0), "email");
  if (!email) return Fail(email.error());
  auto name = read_opt_string(f.at("name", 0), "name");
  if (!name) return Fail(name.error());
  return AddrEntry{std::move(*email), std::move(*name)};
}

// The path is only copied as text here; no file is looked at.
std::expected<AttachmentEntry, std::string> read_attachment(const json& value, std::string_view field) {
  if (!value.is_object()) return Fail(wrong_type(value, "struct AttachmentEntry", field));
  Fields f{value, false};
  auto filename = read_string(f.at("filename", 0), "filename");
  if (!filename) return Fail(filename.error());
  auto path = read_string(f.at("path", 0), "path");
  if (!path) return Fail(path.error());
  auto mime = read_opt_string(f.at("mime_type", 0), "mime_type");
  if (!mime) return Fail(mime.error());
  return AttachmentEntry{std::move(*filename), std::move(*path), std::move(*mime)};
}

std::expected<InlineImageEntry, std::string> read_inline(const json& value, std::string_view field) {
  if (!value.is_object()) return Fail(wrong_type(value, "struct InlineImageEntry", field));
  Fields f{value, false};
  InlineImageEntry entry;
  // Each key is paired with the member it fills. The pointers aim into entry, which must therefore
  // stay in place until the loop ends.
  const std::array<std::pair<std::string_view, std::string*>, 4> keys{{{"content_id", &entry.content_id},
                                                                       {"filename", &entry.filename},
                                                                       {"mime_type", &entry.mime_type},
                                                                       {"base64", &entry.base64}}};
  for (const auto& [key, into] : keys) {
    auto text = read_string(f.at(key, 0), key);
    if (!text) return Fail(text.error());
    *into = std::move(*text);
  }
  return entry;
}

// T appears only in the result, so callers must name it, while Reader is deduced. One refused
// entry refuses the whole list; an empty array gives an empty list.
template <typename T, typename Reader>
std::expected<std::vector<T>, std::string> read_list(const json& value, std::string_view field, Reader reader) {
  if (!value.is_array()) return Fail(wrong_type(value, "a sequence", field));
  std::vector<T> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    auto entry = reader(item, field);
    if (!entry) return Fail(entry.error());
    out.push_back(std::move(*entry));
  }
  return out;
}

// Keeps "no list" apart from an empty one: absent or null gives nullopt, [] gives a vector of size
// 0.
template <typename T, typename Reader>
std::expected<std::optional<std::vector<T>>, std::string> read_opt_list(const json* value, std::string_view field,
                                                                        Reader reader) {
  if (value == nullptr || value->is_null()) return std::optional<std::vector<T>>();
  auto list = read_list<T>(*value, field, reader);
  if (!list) return Fail(list.error());
  return std::optional<std::vector<T>>(std::move(*list));
}

// Only an absent value falls back to normal; null is refused as a wrong type. Matching goes
// through priority_text, so the spelling must be exact and "High" is refused. A new level has to
// be added to priority_text, the loop and the error text.
std::expected<MailPriority, std::string> read_priority(const json* value) {
  if (value == nullptr) return MailPriority::normal;
  if (!value->is_string()) return Fail(wrong_type(*value, "enum MailPriority", "priority"));
  const auto& text = value->get_ref<const std::string&>();
  for (auto p : {MailPriority::high, MailPriority::normal, MailPriority::low})
    if (text == priority_text(p)) return p;
  return Fail("unknown variant `" + text + "`, expected one of `high`, `normal`, `low` at `priority`");
}

// Stores a value read, or gives the reason it was refused.
template <typename T>
std::optional<std::string> assign(T& field, std::expected<T, std::string> read) {
  if (!read) return std::move(read.error());
  field = std::move(*read);
  return std::nullopt;
}

// An array must hold 11 to 13 values: positions 0 to 10 end with from, then come individual_send
// (11) and priority (12). With 12 values individual_send is read and priority stays normal.
constexpr std::size_t kFieldCount = 13;
constexpr std::size_t kRequiredPositions = 11;


}  // namespace

std::string_view priority_text(MailPriority priority) noexcept {
  switch (priority) {
    case MailPriority::high: return "high";
    case MailPriority::low: return "low";
    default: return "normal";
  }
}

std::expected<ComposeRequest, std::string> read_compose_request(const json& value) {
  if (!value.is_object() && !value.is_array()) return Fail(wrong_type(value, "struct ComposeRequest", "request"));
  const bool positional = value.is_array();
  // Checked before any field is read, so a short array fails for its length and not as a missing
  // field.
  if (positional && value.size() < kRequiredPositions)
    return Fail("invalid length " + std::to_string(value.size()) + ", expected struct ComposeRequest with " +
                std::to_string(kFieldCount) + " elements");
  if (positional && value.size() > kFieldCount)
    return Fail("invalid length " + std::to_string(value.size()) + ", expected at most " +
                std::to_string(kFieldCount) + " elements");
  Fields f{value, positional};
  ComposeRequest r;

  // read_list takes a reference, so absence has to be caught first. A null goes on and fails as
  // not being a sequence; an empty array passes.
  const json* to = f.at("to_addr", 0);
  if (to == nullptr) return Fail(missing("to_addr"));
  std::optional<std::string> fault;
  // assign gives an empty optional on success, which tests false and lets the chain go on. With
  // several bad fields the earliest in this order is reported. The numbers are the places in the
  // array form and must keep step with the declaration order of ComposeRequest.
  if ((fault = assign(r.to_addr, read_list<AddrEntry>(*to, "to_addr", read_addr))) ||
      (fault = assign(r.cc_addr, read_opt_list<AddrEntry>(f.at("cc_addr", 1), "cc_addr", read_addr))) ||
      (fault = assign(r.bcc_addr, read_opt_list<AddrEntry>(f.at("bcc_addr", 2), "bcc_addr", read_addr))) ||
      (fault = assign(r.subject, read_string(f.at("subject", 3), "subject"))) ||
      (fault = assign(r.body_text, read_string(f.at("body_text", 4), "body_text"))) ||
      (fault = assign(r.body_html, read_opt_string(f.at("body_html", 5), "body_html"))) ||
      (fault = assign(r.attachments,
                      read_opt_list<AttachmentEntry>(f.at("attachments", 6), "attachments", read_attachment))) ||
      (fault = assign(r.inline_images,
                      read_opt_list<InlineImageEntry>(f.at("inline_images", 7), "inline_images", read_inline))) ||
      (fault = assign(r.in_reply_to, read_opt_string(f.at("in_reply_to", 8), "in_reply_to"))) ||
      (fault = assign(r.references, read_opt_string(f.at("references", 9), "references"))))
    return Fail(std::move(*fault));
  const json* from = f.at("from", 10);
  if (from != nullptr && !from->is_null()) {
    auto entry = read_addr(*from, "from");
    if (!entry) return Fail(entry.error());
    r.from = std::move(*entry);
  }
  // Unlike from, a null is refused here; only an absent value keeps the default false.
  if (const json* individual = f.at("individual_send", 11); individual != nullptr) {
    if (!individual->is_boolean()) return Fail(wrong_type(*individual, "a boolean", "individual_send"));
    r.individual_send = individual->get<bool>();
  }
  auto priority = read_priority(f.at("priority", 12));
  if (!priority) return Fail(priority.error());
  r.priority = *priority;
  return r;
}

// Repeated keys have to be caught while parsing: a finished JSON object holds each key once, so
// read_addr could not notice them.
std::expected<std::vector<AddrEntry>, std::string> read_addr_list_text(std::string_view text) {
  auto parsed = json_input::parse_unique_keys(text);
  if (!parsed) return Fail(parsed.error());
  return read_list<AddrEntry>(*parsed, "addresses", read_addr);
}

std::string normalize_message_id(std::string_view id) {
  id = mime_parser::mail::trim_unicode_ws(id);
  while (!id.empty() && id.front() == '<') id.remove_prefix(1);
  while (!id.empty() && id.back() == '>') id.remove_suffix(1);
  // Takes off white space that stood inside the brackets: "< a@b >" is " a@b " by now and comes
  // out as "a@b". An input of "<>" gives an empty string.
  return std::string(mime_parser::mail::trim_unicode_ws(id));
}

std::expected<std::string, std::string> decode_inline_base64(std::string_view text) {
  // Only the ends are trimmed; a line break inside the text still reaches the strict decoder.
  auto bytes = db::encryption::decode_base64_strict(mime_parser::mail::trim_unicode_ws(text));
  if (!bytes) return Fail("error.mail.attachment_failed: inline base64 " + bytes.error());
  return bytes;
}

}  // namespace brimlet::mail::compose
