#pragma once
// The next page's token of an events listing, read from the answer's text without decoding its items, so that the
// next page can be asked for while this one is decoded.
#include <optional>
#include <string>
#include <string_view>

namespace brimlet::calendar::google_sync {

// The top-level "nextPageToken" string of a JSON object. None when the text is no object, has no such member
// before its first malformed part, or the value is not a string written without escapes (the decoding reads such
// a token itself).
std::optional<std::string> scan_next_page_token(std::string_view text);

}  // namespace brimlet::calendar::google_sync
