#pragma once
// Names and small byte tests of the files that hold inline images and attachments: safe file-name components,
// the inline file layout, the raster type sniffer and the retired inline link scheme.
#include <optional>
#include <string>
#include <string_view>

namespace brimlet::mail::inline_images {

// Prefix of the retired link scheme that older bodies still carry in <img> sources.
inline constexpr std::string_view kLegacyInlinePrefix = "brimlet-inline://localhost/";

// One safe, never empty file-name component made of `name`; `fallback` (as given) when nothing of it is left.
std::string sanitize_attachment_filename(std::string_view name, std::string_view fallback);

// The name cut to at most 200 bytes on a character boundary, keeping a short extension.
std::string fit_filename_len(std::string_view name);

// "image/png", "image/jpeg", "image/gif", "image/webp", "image/bmp" or none, from the leading bytes.
std::optional<std::string_view> sniff_image_mime(std::string_view bytes);

// The legacy link of a file: the prefix, then the path percent-encoded byte by byte (unreserved bytes kept).
std::string legacy_inline_asset_url(std::string_view path);

// A message id that may become one path component: non-empty, ASCII letters, digits, '-' and '_' only.
// Ids come from the UI and from the database; anything else ('/', "..", NUL) never reaches a path.
bool is_plain_folder_name(std::string_view name);

// <decimal digits>-<32 hexadecimal digits>_<rest>: the shape of the files the inline writer creates.
bool has_inline_file_shape(std::string_view name);

// The inline file name for position `n`, a simple UUID and the image's (optional) file name.
std::string inline_file_name(std::size_t n, std::string_view simple_uuid, const std::optional<std::string>& filename);

// Content id as rows and images are compared: white space trimmed, then every leading and trailing '<' and '>'.
std::string bare_content_id(std::string_view id);

}  // namespace brimlet::mail::inline_images
