#pragma once
// The exact text of one member's value in an object's JSON text, read without parsing the value: for an answer that
// must echo what the caller wrote (an id whose string nlohmann cannot hold, such as a lone surrogate escape).
#include <optional>
#include <string_view>

namespace brimlet::json_input {

// The value text of the last top-level member named `key` (as written, without surrounding blanks), or nothing when
// the text is not one object, breaks off, or has no such member. A key written with escapes is compared as decoded.
std::optional<std::string_view> member_text(std::string_view object_text, std::string_view key);

}  // namespace brimlet::json_input
