/*
 * Converts the secure-send records to and from JSON by hand, one reader and one writer per
 * direction. A reader first insists on a JSON object, then pulls its fields through the shared
 * field helpers and returns the first error as text; nested records are read by passing their
 * reader to the list helpers. Writers build an ordered object through the small *_json helpers and
 * dump it to text. Reader and writer of a record share key names only by spelling, so a renamed or
 * added field has to be changed in both.
 */
#include "mail/secure_mail/models.h"

#include <nlohmann/json.hpp>

#include "json_input/record_fields.h"

namespace brimlet::mail::secure_mail::models {
namespace {

namespace f = json_input::fields;
using Ordered = nlohmann::ordered_json;

// Runs before any field lookup, so an array, a string or null is refused with the record's name.
// The name is used only in the message.
std::expected<void, std::string> expect_object(const nlohmann::json& value, const char* record) {
  if (value.is_object()) return {};
  return std::unexpected(std::string("invalid type: expected struct ") + record);
}

// Element reader for the string lists. A number is refused, not converted: 5 does not become "5".
// Without the type check, get<std::string>() would throw instead of returning an error.
f::Read<std::string> read_plain_text(const nlohmann::json& value) {
  if (!value.is_string()) return std::unexpected(std::string("invalid type: expected a string"));
  return value.get<std::string>();
}

Ordered recipient_json(const RecipientItem& item) {
  // ordered_json keeps keys in insertion order, whereas plain nlohmann::json sorts them, so the
  // order of the assignments in these writers is the order in the output.
  Ordered out = Ordered::object();
  out["email"] = item.email;
  // Presence decides, not content: a name that is set but empty is still written as "name":"".
  if (item.name) out["name"] = *item.name;
  return out;
}

Ordered recipients_json(const std::vector<RecipientItem>& list) {
  Ordered out = Ordered::array();
  for (const auto& item : list) out.push_back(recipient_json(item));
  return out;
}

Ordered attachment_json(const AttachmentItem& item) {
  Ordered out = Ordered::object();
  out["filename"] = item.filename;
  // Written as the text it is; neither this writer nor the reader checks that it is valid base64.
  out["content_base64"] = item.content_base64;
  if (item.content_type) out["content_type"] = *item.content_type;
  if (item.content_id) out["content_id"] = *item.content_id;
  return out;
}

// Without an expiry this yields {}, not nothing, which matters because the request reader requires
// the `options` key.
Ordered options_json(const SecureMailOptions& options) {
  Ordered out = Ordered::object();
  if (options.expires_at) out["expires_at"] = *options.expires_at;
  return out;
}

}  // namespace

std::expected<RecipientItem, std::string> read_recipient_item(const nlohmann::json& value) {
  if (auto ok = expect_object(value, "RecipientItem"); !ok) return std::unexpected(ok.error());
  auto email = f::text(value, "email");
  if (!email) return std::unexpected(email.error());
  auto name = f::opt_text(value, "name");
  if (!name) return std::unexpected(name.error());
  return RecipientItem{std::move(*email), std::move(*name)};
}

std::expected<AttachmentItem, std::string> read_attachment_item(const nlohmann::json& value) {
  if (auto ok = expect_object(value, "AttachmentItem"); !ok) return std::unexpected(ok.error());
  AttachmentItem item;
  auto filename = f::text(value, "filename");
  if (!filename) return std::unexpected(filename.error());
  auto content = f::text(value, "content_base64");
  if (!content) return std::unexpected(content.error());
  auto type = f::opt_text(value, "content_type");
  if (!type) return std::unexpected(type.error());
  auto id = f::opt_text(value, "content_id");
  if (!id) return std::unexpected(id.error());
  return AttachmentItem{std::move(*filename), std::move(*content), std::move(*type), std::move(*id)};
}

std::expected<SecureMailOptions, std::string> read_secure_mail_options(const nlohmann::json& value) {
  if (auto ok = expect_object(value, "SecureMailOptions"); !ok) return std::unexpected(ok.error());
  auto expires = f::opt_text(value, "expires_at");
  if (!expires) return std::unexpected(expires.error());
  return SecureMailOptions{std::move(*expires)};
}

std::expected<SendSecureMailRequest, std::string> read_send_secure_mail_request(const nlohmann::json& value) {
  if (auto ok = expect_object(value, "SendSecureMailRequest"); !ok) return std::unexpected(ok.error());
  SendSecureMailRequest r;
  // Each field in declaration order; the first failure ends the read.
#define BRIMLET_SECURE_TAKE(target, expr) \
  {                                       \
    auto got = (expr);                    \
    if (!got) return std::unexpected(std::move(got.error())); \
    target = std::move(*got);             \
  }
  // The macro wraps each step in its own block, so the local `got` can be reused, and it returns
  // from the enclosing function on failure. It therefore fits only functions whose error type can
  // be built from the helper's error.
  BRIMLET_SECURE_TAKE(r.sender_email, f::text(value, "sender_email"));
  BRIMLET_SECURE_TAKE(r.sender_name, f::opt_text(value, "sender_name"));
  // The primary list is a required key, while cc and bcc may be missing and then stay unset. All
  // three use the same element reader.
  BRIMLET_SECURE_TAKE(r.recipient_list, f::list<RecipientItem>(value, "recipient_list", read_recipient_item));
  BRIMLET_SECURE_TAKE(r.cc_list, f::opt_list<RecipientItem>(value, "cc_list", read_recipient_item));
  BRIMLET_SECURE_TAKE(r.bcc_list, f::opt_list<RecipientItem>(value, "bcc_list", read_recipient_item));
  BRIMLET_SECURE_TAKE(r.subject, f::text(value, "subject"));
  BRIMLET_SECURE_TAKE(r.body_html, f::text(value, "body_html"));
  BRIMLET_SECURE_TAKE(r.attachments, f::opt_list<AttachmentItem>(value, "attachments", read_attachment_item));
  // The nested record is looked up by hand because its reader needs the value itself, not the
  // parent and a key. A missing key is an error, but an empty object is enough, as its only field
  // is optional.
  const auto* options = f::member(value, "options");
  if (!options) return std::unexpected(f::missing("options"));
  BRIMLET_SECURE_TAKE(r.options, read_secure_mail_options(*options));
  BRIMLET_SECURE_TAKE(r.secure_send_enabled, f::boolean(value, "secure_send_enabled"));
  BRIMLET_SECURE_TAKE(r.read_receipt, f::boolean(value, "read_receipt"));
  BRIMLET_SECURE_TAKE(r.in_reply_to, f::opt_text(value, "in_reply_to"));
  BRIMLET_SECURE_TAKE(r.references, f::opt_list<std::string>(value, "references", read_plain_text));
  BRIMLET_SECURE_TAKE(r.reply_to, f::opt_list<std::string>(value, "reply_to", read_plain_text));
  return r;
}

std::expected<FailedRecipient, std::string> read_failed_recipient(const nlohmann::json& value) {
  if (auto ok = expect_object(value, "FailedRecipient"); !ok) return std::unexpected(ok.error());
  FailedRecipient r;
  BRIMLET_SECURE_TAKE(r.email, f::text(value, "email"));
  BRIMLET_SECURE_TAKE(r.reason, f::text(value, "reason"));
  return r;
}

std::expected<SendSecureMailResponse, std::string> read_send_secure_mail_response(const nlohmann::json& value) {
  if (auto ok = expect_object(value, "SendSecureMailResponse"); !ok) return std::unexpected(ok.error());
  SendSecureMailResponse r;
  BRIMLET_SECURE_TAKE(r.secure_mail_id, f::text(value, "secure_mail_id"));
  BRIMLET_SECURE_TAKE(r.status, f::text(value, "status"));
  BRIMLET_SECURE_TAKE(r.link_url, f::text(value, "link_url"));
  BRIMLET_SECURE_TAKE(r.message_id, f::text(value, "message_id"));
  // A missing count keeps the default 0, while one that is present must be an integer. The bounds
  // span the full 64-bit range, so a negative count is accepted as it stands.
  if (const auto* count = f::member(value, "sent_count")) {
    auto n = f::whole_number(*count, std::numeric_limits<std::int64_t>::min(),
                             std::numeric_limits<std::int64_t>::max());
    if (!n) return std::unexpected(f::wrong_type("sent_count", "a 64-bit integer"));
    r.sent_count = *n;
  }
  // A missing key leaves the list empty and is not an error. The macro expands to a braced block
  // followed by a stray semicolon, so an `else` could not be attached to this `if`.
  if (f::member(value, "failed_recipients"))
    BRIMLET_SECURE_TAKE(r.failed_recipients,
                        f::list<FailedRecipient>(value, "failed_recipients", read_failed_recipient));
  BRIMLET_SECURE_TAKE(r.created_at, f::text(value, "created_at"));
  return r;
}

std::expected<SecureMailStatusResponse, std::string> read_secure_mail_status_response(const nlohmann::json& value) {
  if (auto ok = expect_object(value, "SecureMailStatusResponse"); !ok) return std::unexpected(ok.error());
  SecureMailStatusResponse r;
  BRIMLET_SECURE_TAKE(r.is_secure_mail, f::boolean(value, "is_secure_mail"));
  BRIMLET_SECURE_TAKE(r.expired_date, f::opt_text(value, "expired_date"));
  return r;
}
#undef BRIMLET_SECURE_TAKE

// As in the other writers, dump() runs with its default error handling, which throws nlohmann's
// type_error on a string that is not valid UTF-8. Text has to be valid UTF-8 before it gets here.
std::string write_secure_mail_options(const SecureMailOptions& options) { return options_json(options).dump(); }

std::string write_send_secure_mail_request(const SendSecureMailRequest& r) {
  Ordered out = Ordered::object();
  out["sender_email"] = r.sender_email;
  if (r.sender_name) out["sender_name"] = *r.sender_name;
  out["recipient_list"] = recipients_json(r.recipient_list);
  if (r.cc_list) out["cc_list"] = recipients_json(*r.cc_list);
  if (r.bcc_list) out["bcc_list"] = recipients_json(*r.bcc_list);
  out["subject"] = r.subject;
  out["body_html"] = r.body_html;
  // An unset list omits the key, while a set but empty one is written as []. The collector returns
  // unset when there is nothing to attach.
  if (r.attachments) {
    Ordered list = Ordered::array();
    for (const auto& item : *r.attachments) list.push_back(attachment_json(item));
    out["attachments"] = std::move(list);
  }
  out["options"] = options_json(r.options);
  out["secure_send_enabled"] = r.secure_send_enabled;
  out["read_receipt"] = r.read_receipt;
  if (r.in_reply_to) out["in_reply_to"] = *r.in_reply_to;
  // A vector of strings converts directly to a JSON array, so no helper is needed here or for
  // reply_to.
  if (r.references) out["references"] = *r.references;
  if (r.reply_to) out["reply_to"] = *r.reply_to;
  return out.dump();
}

// The count and the failure list are written even when they are 0 and empty, although the reader
// accepts their absence. An answer read without them thus comes out with "sent_count":0 and
// "failed_recipients":[].
std::string write_send_secure_mail_response(const SendSecureMailResponse& r) {
  Ordered out = Ordered::object();
  out["secure_mail_id"] = r.secure_mail_id;
  out["status"] = r.status;
  out["link_url"] = r.link_url;
  out["message_id"] = r.message_id;
  out["sent_count"] = r.sent_count;
  Ordered failed = Ordered::array();
  for (const auto& one : r.failed_recipients) {
    Ordered item = Ordered::object();
    item["email"] = one.email;
    item["reason"] = one.reason;
    failed.push_back(std::move(item));
  }
  out["failed_recipients"] = std::move(failed);
  out["created_at"] = r.created_at;
  return out.dump();
}

// The expiry date is copied as text without being interpreted, so its format is whatever the
// reader received.
std::string write_secure_mail_status_response(const SecureMailStatusResponse& r) {
  Ordered out = Ordered::object();
  out["is_secure_mail"] = r.is_secure_mail;
  if (r.expired_date) out["expired_date"] = *r.expired_date;
  return out.dump();
}

}  // namespace brimlet::mail::secure_mail::models
