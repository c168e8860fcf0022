#include "mail/scheduled_send/detail.h"

#include <nlohmann/json.hpp>

#include "db/encryption.h"
#include "mime_parser/mail/parser.h"

namespace brimlet::mail::scheduled_send::service {
namespace {

nlohmann::ordered_json nullable(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

ScheduledEmailDetail detail_from_eml(std::string_view eml) {
  auto parsed = mime_parser::mail::parse_all_with(eml);
  ScheduledEmailDetail out;
  out.message_id = std::move(parsed.header.message_id);
  out.date = std::move(parsed.header.date);
  out.body_html = std::move(parsed.body_html);
  out.body_text = std::move(parsed.body_text);
  std::uint32_t ordinal = 0;
  for (auto& a : parsed.header.attachments)
    out.attachments.push_back(ScheduledEmailAttachment{++ordinal, std::move(a.filename), std::move(a.mime_type),
                                                       static_cast<std::int64_t>(a.size), std::move(a.content_id),
                                                       a.is_inline});
  // Images are sent only to a body that can show them (exact, case-sensitive reference).
  if (out.body_html && out.body_html->find("cid:") != std::string::npos) {
    for (auto& image : parsed.inline_images) {
      DetailInlineImage entry;
      entry.filename = image.filename ? std::move(*image.filename) : image.content_id;
      entry.content_id = std::move(image.content_id);
      entry.mime_type = image.mime_type ? std::move(*image.mime_type) : std::string("application/octet-stream");
      entry.base64 = db::encryption::encode_base64(image.bytes, true);
      out.inline_images.push_back(std::move(entry));
    }
  }
  return out;
}

nlohmann::ordered_json detail_json(const ScheduledEmailDetail& d) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["message_id"] = nullable(d.message_id);
  out["date"] = nullable(d.date);
  out["body_html"] = nullable(d.body_html);
  out["body_text"] = nullable(d.body_text);
  auto attachments = nlohmann::ordered_json::array();
  for (const auto& a : d.attachments) {
    nlohmann::ordered_json one = nlohmann::ordered_json::object();
    one["ordinal"] = a.ordinal;
    one["filename"] = nullable(a.filename);
    one["mime_type"] = nullable(a.mime_type);
    one["size"] = a.size ? nlohmann::ordered_json(*a.size) : nlohmann::ordered_json(nullptr);
    one["content_id"] = nullable(a.content_id);
    one["is_inline"] = a.is_inline;
    attachments.push_back(std::move(one));
  }
  out["attachments"] = std::move(attachments);
  auto images = nlohmann::ordered_json::array();
  for (const auto& i : d.inline_images) {
    nlohmann::ordered_json one = nlohmann::ordered_json::object();
    one["content_id"] = i.content_id;
    one["filename"] = i.filename;
    one["mime_type"] = i.mime_type;
    one["base64"] = i.base64;
    images.push_back(std::move(one));
  }
  out["inline_images"] = std::move(images);
  return out;
}

}  // namespace brimlet::mail::scheduled_send::service
