#pragma once
// The message as the compose window hands it over: the only input of the MIME builder besides the sender and the
// caller's flags. A plain value owning all its strings; copies share nothing.
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet::mail::compose {

struct AddrEntry {
  std::string email;  // as written; the builder validates it
  std::optional<std::string> name;
  friend bool operator==(const AddrEntry&, const AddrEntry&) = default;
};

struct AttachmentEntry {
  std::string filename;  // the name recipients see
  std::string path;      // local file read when the message is built
  std::optional<std::string> mime_type;
  friend bool operator==(const AttachmentEntry&, const AttachmentEntry&) = default;
};

struct InlineImageEntry {
  std::string content_id;  // without angle brackets
  std::string filename;
  std::string mime_type;
  std::string base64;
  friend bool operator==(const InlineImageEntry&, const InlineImageEntry&) = default;
};

enum class MailPriority { high, normal, low };
std::string_view priority_text(MailPriority priority) noexcept;

struct ComposeRequest {
  std::vector<AddrEntry> to_addr;
  std::optional<std::vector<AddrEntry>> cc_addr;
  std::optional<std::vector<AddrEntry>> bcc_addr;
  std::string subject;
  std::string body_text;
  std::optional<std::string> body_html;
  std::optional<std::vector<AttachmentEntry>> attachments;
  std::optional<std::vector<InlineImageEntry>> inline_images;
  std::optional<std::string> in_reply_to;
  std::optional<std::string> references;
  std::optional<AddrEntry> from;
  bool individual_send = false;
  MailPriority priority = MailPriority::normal;
  friend bool operator==(const ComposeRequest&, const ComposeRequest&) = default;
};

// Reads a request from its JSON object (snake_case keys, unknown keys ignored) or from the array of its thirteen
// values in declaration order (the last two may be left off). The error is the reason, naming the field.
std::expected<ComposeRequest, std::string> read_compose_request(const nlohmann::json& value);
// Reads an address list kept as JSON text (an array of {"email","name"}); a key written twice in one entry, like
// any other fault, makes the text unreadable.
std::expected<std::vector<AddrEntry>, std::string> read_addr_list_text(std::string_view text);

// The bare form of one Message-ID: Unicode white space trimmed, every leading "<" and trailing ">" removed,
// trimmed again. Case and inner characters stay.
std::string normalize_message_id(std::string_view id);

// The bytes of an inline image: strict, padded, canonical standard base64 after trimming the ends. The error is
// the keyed text "error.mail.attachment_failed: inline base64 " + the fault.
std::expected<std::string, std::string> decode_inline_base64(std::string_view text);

}  // namespace brimlet::mail::compose
