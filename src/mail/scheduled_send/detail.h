#pragma once
// The view of a stored scheduled message that the web UI shows or reopens: parsed here from its EML.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet::mail::scheduled_send::service {

struct ScheduledEmailAttachment {
  std::uint32_t ordinal = 0;  // from 1: what the attachment save takes
  std::optional<std::string> filename;
  std::optional<std::string> mime_type;
  std::optional<std::int64_t> size;
  std::optional<std::string> content_id;
  bool is_inline = false;
};

struct DetailInlineImage {
  std::string content_id;
  std::string filename;
  std::string mime_type;
  std::string base64;
};

struct ScheduledEmailDetail {
  std::optional<std::string> message_id;
  std::optional<std::string> date;  // RFC 3339
  std::optional<std::string> body_html;
  std::optional<std::string> body_text;
  std::vector<ScheduledEmailAttachment> attachments;
  std::vector<DetailInlineImage> inline_images;  // only when the HTML refers to "cid:"
};

ScheduledEmailDetail detail_from_eml(std::string_view eml);
nlohmann::ordered_json detail_json(const ScheduledEmailDetail& detail);

}  // namespace brimlet::mail::scheduled_send::service
