#include "mail/compose/builder.h"

#include <fmt/format.h>

#include <cstdio>
#include <ctime>

#include "logging/log.h"
#include "mail/compose/address.h"
#include "mail/compose/content_type.h"
#include "mail/large_attachment/content_type.h"
#include "mail/compose/header_writer.h"
#include "mail/compose/limits.h"
#include "mail/compose/parts.h"
#include "mail/smtp_client/protocol.h"
#include "mime_parser/mail/text_util.h"

namespace brimlet::mail::compose {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::compose";
constexpr std::string_view kComposeFailed = "error.mail.compose_failed: ";
constexpr std::string_view kAttachmentFailed = "error.mail.attachment_failed: ";
constexpr std::size_t kFileNamePieceBytes = 39;

using Fail = std::unexpected<std::string>;


bool has_control(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  return false;
}

bool given(const std::optional<std::string>& text) { return text && !text->empty(); }

template <typename T>
bool given(const std::optional<std::vector<T>>& list) {
  return list && !list->empty();
}

// An id goes on the wire inside angle brackets; a control character in it would break the header line.
std::expected<std::string, std::string> bracketed_id(std::string_view id, std::string_view what) {
  if (has_control(id)) return Fail(std::string(kComposeFailed) + std::string(what) + " contains a control character");
  return "<" + std::string(id) + ">";
}

// In-Reply-To and References: each id bare, then bracketed, joined by single spaces; empty when none is left.
std::expected<std::string, std::string> id_list(const std::optional<std::string>& value, std::string_view what) {
  std::string out;
  if (!value) return out;
  for (auto token : split_id_tokens(*value)) {
    auto id = normalize_message_id(token);
    if (id.empty()) continue;
    auto wire = bracketed_id(id, what);
    if (!wire) return Fail(wire.error());
    if (!out.empty()) out += ' ';
    out += *wire;
  }
  return out;
}

std::string disposition_file_name(std::string_view name) {
  const bool simple = printable_ascii(name) && name.find('"') == std::string_view::npos &&
                      name.find('\\') == std::string_view::npos && name.find("=?") == std::string_view::npos;
  std::string value = "attachment;\r\n filename=\"";
  if (simple) {
    value += name;
  } else {
    auto words = encoded_words(name, kFileNamePieceBytes);
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (i != 0) value += "\r\n ";
      value += words[i];
    }
  }
  value += '"';
  return value;
}

std::expected<Part, std::string> attachment_part(const AttachmentEntry& entry, const FileSource& files) {
  auto size = files.size(entry.path);
  if (!size) return Fail(std::string(kAttachmentFailed) + entry.filename + " " + size.error());
  const std::string_view name = mime_parser::mail::trim_unicode_ws(entry.filename).empty() ? std::string_view("attachment") : entry.filename;

  std::optional<std::string> type;
  if (entry.mime_type) {
    auto declared = bare_media_type(*entry.mime_type);
    if (declared && *declared != "application/octet-stream") type = declared;
  }
  // A declared type already checked as a media type, or the type of the name's extension.
  const std::string resolved = large_attachment::service::resolve_content_type(name, type);
  Part part;
  part.headers = "Content-Disposition: " + disposition_file_name(name) + "\r\nContent-Type: " + resolved + "\r\n";
  part.encoding = Encoding::base64;
  part.file = FileContent{&files, entry.path, *size, std::string(kAttachmentFailed) + entry.filename + " "};
  return part;
}

std::expected<Part, std::string> inline_image_part(const InlineImageEntry& image) {
  auto bytes = decode_inline_base64(image.base64);
  if (!bytes) return Fail(bytes.error());
  auto cid = bracketed_id(image.content_id, "content-id");
  if (!cid) return Fail(cid.error());
  Part part;
  part.headers = "Content-ID: " + *cid + "\r\nContent-Disposition: inline\r\nContent-Type: " +
                 bare_media_type(image.mime_type).value_or("application/octet-stream") + "\r\n";
  part.encoding = Encoding::base64;
  part.content = std::move(*bytes);
  return part;
}

std::expected<Part, std::string> body_part(const ComposeRequest& r) {
  if (!given(r.body_html)) return text_part("text/plain; charset=utf-8", r.body_text);
  Part html = text_part("text/html; charset=utf-8", *r.body_html);
  std::vector<Part> alternative;
  alternative.push_back(text_part("text/plain; charset=utf-8", r.body_text));
  if (!given(r.inline_images)) {
    alternative.push_back(std::move(html));
  } else {
    std::vector<Part> related;
    related.push_back(std::move(html));
    for (const auto& image : *r.inline_images) {
      auto part = inline_image_part(image);
      if (!part) return Fail(part.error());
      related.push_back(std::move(*part));
    }
    auto container = multipart("related", std::move(related), "; type=\"text/html\"");
    if (!container) return Fail(fmt::format("{}related content-type {}", kComposeFailed, container.error()));
    alternative.push_back(std::move(*container));
  }
  auto container = multipart("alternative", std::move(alternative));
  if (!container) return Fail(std::string(kComposeFailed) + container.error());
  return container;
}

std::expected<Part, std::string> message_body(const ComposeRequest& r, const FileSource& files) {
  auto body = body_part(r);
  if (!body || !given(r.attachments)) return body;
  std::vector<Part> mixed;
  mixed.push_back(std::move(*body));
  for (const auto& entry : *r.attachments) {
    auto part = attachment_part(entry, files);
    if (!part) return Fail(part.error());
    mixed.push_back(std::move(*part));
  }
  auto container = multipart("mixed", std::move(mixed));
  if (!container) return Fail(std::string(kComposeFailed) + container.error());
  return container;
}

std::expected<std::vector<Mailbox>, std::string> mailboxes(const std::optional<std::vector<AddrEntry>>& list,
                                                           Envelope& envelope) {
  std::vector<Mailbox> out;
  if (!list) return out;
  for (const auto& entry : *list) {
    auto mailbox = parse_mailbox(entry);
    if (!mailbox) return Fail(mailbox.error());
    envelope.to.push_back(mailbox->address);
    out.push_back(std::move(*mailbox));
  }
  return out;
}

}  // namespace

std::string rfc5322_date(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&t, &utc);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[40];
  std::snprintf(text, sizeof text, "%s, %d %s %04d %02d:%02d:%02d +0000", kDays[utc.tm_wday], utc.tm_mday,
                kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

std::expected<BuiltMessage, std::string> build_message(const BuildInput& input, const ComposeRequest& original,
                                                       const FileSource& files) {
  ComposeRequest copy;
  const ComposeRequest& r = with_deduped_inline_images(original, copy);

  if (given(r.attachments) || given(r.inline_images)) {
    static const std::vector<AttachmentEntry> kNoAttachments;
    static const std::vector<InlineImageEntry> kNoImages;
    auto total = ensure_attachment_total_within_limit(r.attachments.value_or(kNoAttachments),
                                                      r.inline_images.value_or(kNoImages), files);
    if (!total) {
      if (const auto* over = std::get_if<AttachmentSizeError::TotalExceeded>(&total.error().value))
        return Fail(fmt::format("{}size_exceeded total={} limit={}", kAttachmentFailed, format_bytes(over->total),
                                format_bytes(over->limit)));
      const auto& unreadable = std::get<AttachmentSizeError::Unreadable>(total.error().value);
      return Fail(std::string(kAttachmentFailed) + unreadable.filename + " " + unreadable.source);
    }
  }

  auto from = parse_mailbox(AddrEntry{input.from_address, input.from_name});
  if (!from) {
    auto fault = address_fault(input.from_address);
    return Fail(fmt::format("{}from_addr {}", kComposeFailed, fault.value_or("invalid")));
  }

  std::optional<std::string> message_id;
  if (input.message_id) {
    auto wire = bracketed_id(normalize_message_id(*input.message_id), "message-id");
    if (!wire) return Fail(wire.error());
    message_id = std::move(*wire);
  }

  std::optional<Mailbox> reply_to;
  if (input.reply_to && !mime_parser::mail::trim_unicode_ws(*input.reply_to).empty()) {
    auto parsed = parse_mailbox_text(*input.reply_to);
    if (parsed)
      reply_to = std::move(*parsed);
    else
      logging::warn(kTarget, "[Compose] replyTo 설정값 파싱 실패 — Reply-To 미발행: {}", parsed.error());
  }

  Envelope envelope{from->address, {}};
  auto to = mailboxes(r.to_addr, envelope);
  if (!to) return Fail(to.error());
  auto cc = mailboxes(r.cc_addr, envelope);
  if (!cc) return Fail(cc.error());
  auto bcc = mailboxes(r.bcc_addr, envelope);
  if (!bcc) return Fail(bcc.error());
  if (envelope.to.empty()) {
    if (!input.draft) return Fail(std::string(kComposeFailed) + "missing destination address");
    envelope.to.push_back(from->address);
  }

  auto in_reply_to = id_list(r.in_reply_to, "in-reply-to");
  if (!in_reply_to) return Fail(in_reply_to.error());
  auto references = id_list(r.references, "references");
  if (!references) return Fail(references.error());

  auto body = message_body(r, files);
  if (!body) return Fail(body.error());

  BuiltMessage built;
  built.bytes.reserve(render_size_hint(*body) + 4096);
  HeaderWriter headers(built.bytes);
  headers.mailboxes("From", {*from});
  if (message_id) headers.raw("Message-ID", *message_id);
  if (reply_to) headers.mailboxes("Reply-To", {*reply_to});
  if (!to->empty()) headers.mailboxes("To", *to);
  if (!cc->empty()) headers.mailboxes("Cc", *cc);
  if (input.keep_bcc && !bcc->empty()) headers.mailboxes("Bcc", *bcc);
  headers.text("Subject", r.subject);
  if (r.priority == MailPriority::high) {
    headers.raw("X-Priority", "1");
    headers.raw("X-MSMail-Priority", "High");
    headers.raw("Importance", "high");
  } else if (r.priority == MailPriority::low) {
    headers.raw("X-Priority", "5");
    headers.raw("X-MSMail-Priority", "Low");
    headers.raw("Importance", "low");
  }
  if (!in_reply_to->empty()) headers.raw("In-Reply-To", *in_reply_to);
  if (!references->empty()) headers.raw("References", *references);
  headers.raw("MIME-Version", "1.0");
  headers.raw("Date", rfc5322_date(input.date));
  if (auto rendered = render(*body, built.bytes); !rendered) return Fail(rendered.error());
  if (!built.bytes.ends_with("\r\n")) built.bytes += "\r\n";
  built.envelope = std::move(envelope);
  return built;
}

}  // namespace brimlet::mail::compose
