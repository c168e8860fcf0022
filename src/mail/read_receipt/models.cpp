#include "mail/read_receipt/models.h"

#include <nlohmann/json.hpp>

#include <cmath>

#include "json_input/json_input.h"
#include "json_input/record_fields.h"

namespace brimlet::mail::read_receipt::models {
namespace {

namespace f = json_input::fields;
using Ordered = nlohmann::ordered_json;

std::expected<void, std::string> rr_object(const nlohmann::json& value, const char* record) {
  if (value.is_object()) return {};
  return std::unexpected(std::string("invalid type: expected struct ") + record);
}

f::Read<std::uint32_t> rr_count(const nlohmann::json& object, const char* key) {
  const auto* v = f::member(object, key);
  if (!v) return std::unexpected(f::missing(key));
  auto n = f::whole_number(*v, 0, 4'294'967'295LL);
  if (!n) return std::unexpected(f::wrong_type(key, "u32"));
  return static_cast<std::uint32_t>(*n);
}

f::Read<std::uint32_t> rr_count_or_zero(const nlohmann::json& object, const char* key) {
  if (!f::member(object, key)) return 0u;
  return rr_count(object, key);
}

f::Read<bool> rr_bool(const nlohmann::json& object, const char* key) { return f::boolean(object, key); }

f::Read<std::optional<ByTypeCount>> rr_by_type_count(const nlohmann::json& object, const char* key) {
  const auto* v = f::member(object, key);
  if (!v || v->is_null()) return std::optional<ByTypeCount>{};
  if (auto ok = rr_object(*v, "ByTypeCount"); !ok) return std::unexpected(ok.error());
  auto total = rr_count(*v, "total");
  if (!total) return std::unexpected(total.error());
  auto read = rr_count(*v, "read");
  if (!read) return std::unexpected(read.error());
  return std::optional<ByTypeCount>(ByTypeCount{*total, *read});
}

std::expected<RrRecipientResult, std::string> rr_read_result(const nlohmann::json& value) {
  if (auto ok = rr_object(value, "RrRecipientResult"); !ok) return std::unexpected(ok.error());
  RrRecipientResult out;
  auto email = f::text(value, "email");
  if (!email) return std::unexpected(email.error());
  out.email = std::move(*email);
  for (auto [key, field] : {std::pair{"display_name", &out.display_name}, std::pair{"type", &out.type},
                            std::pair{"receipt_id", &out.receipt_id}, std::pair{"message_id", &out.message_id},
                            std::pair{"error", &out.error}}) {
    auto text = f::opt_text(value, key);
    if (!text) return std::unexpected(text.error());
    *field = std::move(*text);
  }
  auto status = f::text(value, "status");
  if (!status) return std::unexpected(status.error());
  out.status = std::move(*status);
  return out;
}

std::expected<RecipientStatus, std::string> rr_read_recipient_status(const nlohmann::json& value) {
  if (auto ok = rr_object(value, "RecipientStatus"); !ok) return std::unexpected(ok.error());
  RecipientStatus out;
  for (auto [key, field] : {std::pair{"receipt_id", &out.receipt_id}, std::pair{"message_id", &out.message_id},
                            std::pair{"sender_email", &out.sender_email},
                            std::pair{"recipient_email", &out.recipient_email},
                            std::pair{"recipient_type", &out.recipient_type}, std::pair{"mail_format", &out.mail_format},
                            std::pair{"sent_at", &out.sent_at}, std::pair{"status", &out.status}}) {
    auto text = f::text(value, key);
    if (!text) return std::unexpected(text.error());
    *field = std::move(*text);
  }
  for (auto [key, field] : {std::pair{"recipient_display_name", &out.recipient_display_name},
                            std::pair{"sender_display_name", &out.sender_display_name},
                            std::pair{"subject", &out.subject}, std::pair{"first_read_at", &out.first_read_at},
                            std::pair{"first_read_real_at", &out.first_read_real_at},
                            std::pair{"last_read_at", &out.last_read_at}}) {
    auto text = f::opt_text(value, key);
    if (!text) return std::unexpected(text.error());
    *field = std::move(*text);
  }
  for (auto [key, field] : {std::pair{"pixel_inserted", &out.pixel_inserted},
                            std::pair{"is_proxy_read", &out.is_proxy_read}}) {
    auto flag = rr_bool(value, key);
    if (!flag) return std::unexpected(flag.error());
    *field = *flag;
  }
  for (auto [key, field] : {std::pair{"read_count", &out.read_count}, std::pair{"read_count_real", &out.read_count_real},
                            std::pair{"read_count_proxy", &out.read_count_proxy}}) {
    auto n = rr_count(value, key);
    if (!n) return std::unexpected(n.error());
    *field = *n;
  }
  return out;
}

Ordered rr_optional_or_null(const std::optional<std::string>& text) { return text ? Ordered(*text) : Ordered(nullptr); }

Ordered rr_address_json(const RrEmailAddress& address) {
  Ordered out = Ordered::object();
  out["email"] = address.email;
  if (address.display_name) out["display_name"] = *address.display_name;
  return out;
}

Ordered rr_addresses_json(const std::vector<RrEmailAddress>& list) {
  Ordered out = Ordered::array();
  for (const auto& one : list) out.push_back(rr_address_json(one));
  return out;
}

Ordered rr_texts_json(const std::vector<std::string>& list) {
  Ordered out = Ordered::array();
  for (const auto& one : list) out.push_back(one);
  return out;
}

std::string rr_dump(const Ordered& value) { return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

Ordered rr_status_json(const SendStatusResponse& s) {
  Ordered out = Ordered::object();
  out["send_id"] = s.send_id;
  out["sender_email"] = s.sender_email;
  if (s.sender_display_name) out["sender_display_name"] = *s.sender_display_name;
  out["subject"] = rr_optional_or_null(s.subject);
  out["sent_at"] = s.sent_at;
  out["total"] = s.total;
  out["read"] = s.read;
  out["unread"] = s.unread;
  out["read_percentage"] = std::isfinite(s.read_percentage) ? Ordered(s.read_percentage) : Ordered(nullptr);
  Ordered by_type = Ordered::object();
  for (auto [key, count] : {std::pair{"to", &s.by_type.to}, std::pair{"cc", &s.by_type.cc},
                            std::pair{"bcc", &s.by_type.bcc}}) {
    if (!*count) continue;
    Ordered one = Ordered::object();
    one["total"] = (*count)->total;
    one["read"] = (*count)->read;
    by_type[key] = std::move(one);
  }
  out["by_type"] = std::move(by_type);
  Ordered recipients = Ordered::array();
  for (const auto& r : s.recipients) {
    Ordered one = Ordered::object();
    one["receipt_id"] = r.receipt_id;
    one["message_id"] = r.message_id;
    one["sender_email"] = r.sender_email;
    one["recipient_email"] = r.recipient_email;
    one["recipient_type"] = r.recipient_type;
    if (r.recipient_display_name) one["recipient_display_name"] = *r.recipient_display_name;
    if (r.sender_display_name) one["sender_display_name"] = *r.sender_display_name;
    one["subject"] = rr_optional_or_null(r.subject);
    one["mail_format"] = r.mail_format;
    one["pixel_inserted"] = r.pixel_inserted;
    one["sent_at"] = r.sent_at;
    one["status"] = r.status;
    one["is_proxy_read"] = r.is_proxy_read;
    one["first_read_at"] = rr_optional_or_null(r.first_read_at);
    one["first_read_real_at"] = rr_optional_or_null(r.first_read_real_at);
    one["last_read_at"] = rr_optional_or_null(r.last_read_at);
    one["read_count"] = r.read_count;
    one["read_count_real"] = r.read_count_real;
    one["read_count_proxy"] = r.read_count_proxy;
    recipients.push_back(std::move(one));
  }
  out["recipients"] = std::move(recipients);
  return out;
}

}  // namespace

std::expected<SendReadReceiptResponse, std::string> read_send_read_receipt_response(const nlohmann::json& value) {
  if (auto ok = rr_object(value, "SendReadReceiptResponse"); !ok) return std::unexpected(ok.error());
  SendReadReceiptResponse out;
  auto id = f::text(value, "send_id");
  if (!id) return std::unexpected(id.error());
  out.send_id = std::move(*id);
  auto sent = rr_count_or_zero(value, "sent_count");
  if (!sent) return std::unexpected(sent.error());
  out.sent_count = *sent;
  auto failed = rr_count_or_zero(value, "failed_count");
  if (!failed) return std::unexpected(failed.error());
  out.failed_count = *failed;
  const auto* results = f::member(value, "results");
  if (results) {
    auto list = f::elements<RrRecipientResult>(*results, "results", rr_read_result);
    if (!list) return std::unexpected(list.error());
    out.results = std::move(*list);
  }
  return out;
}

std::expected<SendStatusResponse, std::string> read_send_status_response(const nlohmann::json& value) {
  if (auto ok = rr_object(value, "SendStatusResponse"); !ok) return std::unexpected(ok.error());
  SendStatusResponse out;
  auto send_id = f::text_or_empty(value, "send_id");
  if (!send_id) return std::unexpected(send_id.error());
  out.send_id = std::move(*send_id);
  for (auto [key, field] : {std::pair{"sender_email", &out.sender_email}, std::pair{"sent_at", &out.sent_at}}) {
    auto text = f::text(value, key);
    if (!text) return std::unexpected(text.error());
    *field = std::move(*text);
  }
  for (auto [key, field] : {std::pair{"sender_display_name", &out.sender_display_name},
                            std::pair{"subject", &out.subject}}) {
    auto text = f::opt_text(value, key);
    if (!text) return std::unexpected(text.error());
    *field = std::move(*text);
  }
  for (auto [key, field] : {std::pair{"total", &out.total}, std::pair{"read", &out.read},
                            std::pair{"unread", &out.unread}}) {
    auto n = rr_count(value, key);
    if (!n) return std::unexpected(n.error());
    *field = *n;
  }
  const auto* percentage = f::member(value, "read_percentage");
  if (!percentage) return std::unexpected(f::missing("read_percentage"));
  if (!percentage->is_number()) return std::unexpected(f::wrong_type("read_percentage", "f64"));
  out.read_percentage = percentage->get<double>();
  const auto* by_type = f::member(value, "by_type");
  if (by_type) {
    if (auto ok = rr_object(*by_type, "SendStatusByType"); !ok) return std::unexpected(ok.error());
    for (auto [key, field] : {std::pair{"to", &out.by_type.to}, std::pair{"cc", &out.by_type.cc},
                              std::pair{"bcc", &out.by_type.bcc}}) {
      auto count = rr_by_type_count(*by_type, key);
      if (!count) return std::unexpected(count.error());
      *field = *count;
    }
  }
  const auto* recipients = f::member(value, "recipients");
  if (recipients) {
    auto list = f::elements<RecipientStatus>(*recipients, "recipients", rr_read_recipient_status);
    if (!list) return std::unexpected(list.error());
    out.recipients = std::move(*list);
  }
  return out;
}

std::expected<SendStatusResponse, std::string> read_send_status_response_text(std::string_view text) {
  auto parsed = json_input::parse_unique_keys(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return read_send_status_response(*parsed);
}

std::expected<ReadReportResponse, std::string> read_read_report_response(const nlohmann::json& value) {
  if (auto ok = rr_object(value, "ReadReportResponse"); !ok) return std::unexpected(ok.error());
  ReadReportResponse out;
  for (auto [key, field] : {std::pair{"status", &out.status}, std::pair{"receipt_id", &out.receipt_id}}) {
    auto text = f::text(value, key);
    if (!text) return std::unexpected(text.error());
    *field = std::move(*text);
  }
  auto reported = rr_bool(value, "already_reported");
  if (!reported) return std::unexpected(reported.error());
  out.already_reported = *reported;
  auto first = f::opt_text(value, "first_reported_at");
  if (!first) return std::unexpected(first.error());
  out.first_reported_at = std::move(*first);
  auto count = rr_count(value, "report_count");
  if (!count) return std::unexpected(count.error());
  out.report_count = *count;
  return out;
}

std::string write_send_read_receipt_request(const SendReadReceiptRequest& r) {
  Ordered out = Ordered::object();
  out["sender"] = rr_address_json(r.sender);
  if (r.to) out["to"] = rr_addresses_json(*r.to);
  if (r.cc) out["cc"] = rr_addresses_json(*r.cc);
  if (r.bcc) out["bcc"] = rr_addresses_json(*r.bcc);
  out["subject"] = r.subject;
  if (r.html_body) out["html_body"] = *r.html_body;
  if (r.text_body) out["text_body"] = *r.text_body;
  if (r.attachments) {
    Ordered items = Ordered::array();
    for (const auto& item : *r.attachments) {
      Ordered one = Ordered::object();
      one["filename"] = item.filename;
      one["content_base64"] = item.content_base64;
      if (item.content_type) one["content_type"] = *item.content_type;
      if (item.content_id) one["content_id"] = *item.content_id;
      items.push_back(std::move(one));
    }
    out["attachments"] = std::move(items);
  }
  if (r.in_reply_to) out["in_reply_to"] = *r.in_reply_to;
  if (r.references) out["references"] = rr_texts_json(*r.references);
  if (r.reply_to) out["reply_to"] = rr_texts_json(*r.reply_to);
  return rr_dump(out);
}

std::string write_send_read_receipt_response(const SendReadReceiptResponse& r) {
  Ordered out = Ordered::object();
  out["send_id"] = r.send_id;
  out["sent_count"] = r.sent_count;
  out["failed_count"] = r.failed_count;
  Ordered results = Ordered::array();
  for (const auto& one : r.results) {
    Ordered item = Ordered::object();
    item["email"] = one.email;
    if (one.display_name) item["display_name"] = *one.display_name;
    if (one.type) item["type"] = *one.type;
    item["receipt_id"] = rr_optional_or_null(one.receipt_id);
    item["message_id"] = rr_optional_or_null(one.message_id);
    item["status"] = one.status;
    if (one.error) item["error"] = *one.error;
    results.push_back(std::move(item));
  }
  out["results"] = std::move(results);
  return rr_dump(out);
}

std::string write_send_status_response(const SendStatusResponse& status) { return rr_dump(rr_status_json(status)); }

std::string write_read_report_response(const ReadReportResponse& r) {
  Ordered out = Ordered::object();
  out["status"] = r.status;
  out["receipt_id"] = r.receipt_id;
  out["already_reported"] = r.already_reported;
  out["first_reported_at"] = rr_optional_or_null(r.first_reported_at);
  out["report_count"] = r.report_count;
  return rr_dump(out);
}

}  // namespace brimlet::mail::read_receipt::models
