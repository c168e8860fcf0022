#pragma once
// Media types of attachment and inline-image parts.
#include <optional>
#include <string>
#include <string_view>

namespace brimlet::mail::compose {

// "type/subtype" in lower case when the text parses as a media type (RFC 2045 tokens, optional parameters that
// are dropped); none otherwise.
std::optional<std::string> bare_media_type(std::string_view text);

// The type guessed from the file name's extension through the system's media-types table (/etc/mime.types);
// none when it knows no type. Stands in for the large-attachment service's resolver until that one is built.
std::optional<std::string> type_for_file_name(std::string_view file_name);

}  // namespace brimlet::mail::compose
