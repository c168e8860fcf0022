// What the mail store keeps of a parsed message: the stored header record, preview and invitation type, the
// bodies, the attachment list with the cid references of the HTML bodies, and the derivation from a header
// fetch's header bytes and body-text prefix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "mime_parser/core/builder.h"
#include "mime_parser/core/message.h"

namespace brimlet::mime_parser::mail {

inline constexpr std::size_t kCalendarContentMax = 262'144;

struct ParsedAttachment {
  std::optional<std::string> filename;
  std::optional<std::string> mime_type;
  std::optional<std::string> content_id;
  std::optional<std::string> calendar_method;
  std::optional<std::string> calendar_content;  // bytes
  std::uint64_t size = 0;
  bool is_inline = false;
  friend bool operator==(const ParsedAttachment&, const ParsedAttachment&) = default;
};

struct ParsedHeader {
  std::optional<std::string> message_id;
  std::optional<std::string> in_reply_to;
  std::optional<std::string> references;
  std::optional<std::string> subject;
  std::optional<std::string> from_addr;
  std::optional<std::string> from_name;
  std::optional<std::string> to_addr;
  std::optional<std::string> cc_addr;
  std::optional<std::string> bcc_addr;
  std::optional<std::string> reply_to;
  std::optional<std::string> date;
  std::optional<std::string> preview;
  std::optional<std::string> auth_results;
  std::optional<std::string> invite_type;
  std::vector<ParsedAttachment> attachments;
  std::optional<std::string> priority;
  std::uint64_t size = 0;
  bool has_attachments = false;
};

struct InlineImageData {
  std::string content_id;  // bare, without angle brackets
  std::optional<std::string> filename;
  std::optional<std::string> mime_type;
  std::string bytes;
};

struct ParsedMessage {
  ParsedHeader header;
  std::optional<std::string> body_html;
  std::optional<std::string> body_text;
  std::vector<InlineImageData> inline_images;
};

struct PrefixDerived {
  std::optional<std::string> preview;
  std::optional<std::string> invite_type;
  std::optional<bool> has_attachments;
};

// (method upper-cased, decoded content bytes) of a calendar part.
struct CalendarPrefix {
  std::string method;
  std::string content;
};

// Where warnings of this module go (the program routes them into its log); nothing is written by default.
using WarningSink = void (*)(std::string_view message);
void set_warning_sink(WarningSink sink);

// ---- header record
ParsedHeader parse_header(std::string_view raw);
std::optional<ParsedHeader> parse_header_safe(std::string_view raw);
ParsedHeader header_from_msg(const Message& msg, std::uint64_t raw_len);
ParsedMessage parse_all_with(std::string_view raw);
std::optional<std::string> header_text(const Message& msg, std::string_view name);
std::optional<std::string> from_email_of(const Message& msg);
bool is_ics_mime(std::optional<std::string_view> mime);
// JSON array of {"email","name"} objects for an address list.
std::string addresses_json(const Address* address);

// ---- preview and invitation type
std::optional<std::string> normalize_preview(std::string_view text);
std::optional<std::string> preview_from_message(const Message& msg);
std::optional<std::string> preview_from_body_parts(const std::optional<std::string>& text,
                                                   const std::optional<std::string>& html);
PrefixDerived derive_from_header_and_text(std::string_view header, std::string_view text_prefix);
const MessagePart* find_ics_part(const std::vector<MessagePart>& parts);
std::optional<CalendarPrefix> find_ics_part_in_prefix(const std::vector<MessagePart>& parts);
std::optional<std::string> compute_invite_type_from_prefix(const std::optional<CalendarPrefix>& part,
                                                           std::optional<std::string_view> sender);

// ---- bodies, attachments, cid references
std::pair<std::optional<std::string>, std::optional<std::string>> body_from_msg(const Message& msg);
std::vector<std::size_t> body_positions(const std::vector<MessagePart>& parts, const std::vector<std::size_t>& list);
std::string part_bytes(std::string_view raw, const MessagePart& part);
std::vector<std::pair<std::size_t, ParsedAttachment>> collect_attachments(const Message& msg);
std::optional<std::string> extract_attachment_by_ordinal(std::string_view raw, std::size_t ordinal);
// Several ordinals out of one parse: for each, the decoded part or nothing (0 and ordinals past the list name
// nothing); nothing at all when the message cannot be parsed.
std::optional<std::vector<std::optional<std::string>>> extract_attachments_by_ordinals(
    std::string_view raw, const std::vector<std::uint64_t>& ordinals);
std::optional<std::string> extract_attachment_by_filename(std::string_view raw, std::string_view filename,
                                                          std::size_t skip);
void collect_cid_refs(std::string_view html, std::unordered_set<std::string>& set);
std::string trim_cid(std::string_view id);

class HtmlCidHaystack {
 public:
  explicit HtmlCidHaystack(const Message& msg);
  HtmlCidHaystack() = default;
  bool references(std::string_view content_id) const;
  std::unordered_set<std::string>& set() { return refs_; }

 private:
  std::unordered_set<std::string> refs_;
};

// A file-name stem Windows refuses (CON, PRN, AUX, NUL, COM0-9, LPT0-9 with superscript digits).
bool is_windows_reserved_name(std::string_view stem);

}  // namespace brimlet::mime_parser::mail
