#pragma once
// The media type under which a local file is sent: the caller's type when it gives one, else the type of the
// file name's extension from a fixed table of forty, else "application/octet-stream". Shared by the large-
// attachment upload, the message builder and the secure and tracked sends.
#include <optional>
#include <string>
#include <string_view>

namespace brimlet::mail::large_attachment::service {

// A declared type that is not blank after trimming Unicode white space wins, trimmed, its case kept and its form
// unchecked. Otherwise only the text after the last "." counts, ASCII letters lower-cased; never empty.
std::string resolve_content_type(std::string_view file_name, const std::optional<std::string>& declared);

}  // namespace brimlet::mail::large_attachment::service
