#pragma once
// Media types of attachment and inline-image parts.
#include <optional>
#include <string>
#include <string_view>

namespace brimlet::mail::compose {

// "type/subtype" in lower case when the text parses as a media type (RFC 2045 tokens, optional parameters that
// are dropped); none otherwise.
std::optional<std::string> bare_media_type(std::string_view text);

}  // namespace brimlet::mail::compose
