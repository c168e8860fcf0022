#pragma once
// The form in which the backend stores a signature's content: a small MIME entity in text, its pictures as parts
// referenced by Content-ID. The client works with HTML whose pictures are inline data URLs. Plain text work with
// fixed patterns: enough for what the builder writes and what the server answers, not general MIME.
#include <optional>
#include <string>
#include <string_view>

namespace brimlet::mail::signature::eml {

// CR LF lines. Without pictures: one text/html header, a blank line, the HTML unchanged. With pictures: a
// multipart/related entity, the HTML with each "data:image/..." URL replaced by a "cid:" reference, then one
// base64 part per picture in the order of appearance (its payload as it stood, not re-wrapped).
std::string build_eml_for_server(std::string_view html);

// The HTML part (base64 and quoted-printable decoded) with the picture parts put back as data URLs. Content
// that is not in this form (bare HTML) comes back unchanged.
std::string extract_html_from_eml(std::string_view eml);

// The value after "<name>:" (ASCII case ignored, anywhere in the block) up to the line's end, trimmed.
std::optional<std::string> extract_header(std::string_view block, std::string_view name);

}  // namespace brimlet::mail::signature::eml
