#pragma once
// The two forms an ATTACH value is kept in: an address the download may fetch, or the attachment's own bytes as a
// data URL (what a resource sends inline, and what the writer turns back into an inline ATTACH).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brimlet::caldav::ical {

// Inline bytes above this are recorded without their content: no single resource the client fetches alone may be
// larger.
inline constexpr std::size_t kInlineAttachmentLimit = 16u * 1024 * 1024;

// An absolute http(s) address, or a path on the account's own server ("/…", not "//…").
bool is_attachment_link(std::string_view value);

struct InlineAttachment {
  std::string media_type;
  std::string base64;  // as written in the resource, without blanks
};
// The parts of a "data:<type>;base64,<text>" URL; none for any other text.
std::optional<InlineAttachment> inline_attachment_of(std::string_view url);

}  // namespace brimlet::caldav::ical
