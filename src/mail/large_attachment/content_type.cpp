/*
 * Chooses the media type sent with a file from what the caller declared or, failing that, from the
 * file name alone; the file's content is not opened. The choice falls through in order: declared
 * type, table lookup by extension, general fallback. It keeps no state, and the table is fixed at
 * compile time.
 */
#include "mail/large_attachment/content_type.h"

#include <array>
#include <utility>

#include "ascii/ascii.h"
#include "mime_parser/mail/text_util.h"

namespace brimlet::mail::large_attachment::service {
namespace {

constexpr std::string_view kFallbackType = "application/octet-stream";

// Keys must be lower case, without the dot and two to four characters long, because the lookup
// lower-cases the extension and rejects other lengths before scanning. A new entry also needs the
// array size raised, and a longer key needs the length check widened.
constexpr std::array<std::pair<std::string_view, std::string_view>, 40> kTypesByExtension{{
    {"pdf", "application/pdf"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"hwp", "application/x-hwp"},
    {"hwpx", "application/hwp+zip"},
    {"txt", "text/plain"},
    {"log", "text/plain"},
    {"md", "text/plain"},
    {"csv", "text/csv"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"xml", "application/xml"},
    {"json", "application/json"},
    {"zip", "application/zip"},
    {"7z", "application/x-7z-compressed"},
    {"rar", "application/vnd.rar"},
    {"tar", "application/x-tar"},
    {"gz", "application/gzip"},
    {"iso", "application/x-iso9660-image"},
    {"dmg", "application/x-apple-diskimage"},
    {"apk", "application/vnd.android.package-archive"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"heic", "image/heic"},
    {"svg", "image/svg+xml"},
    {"mp4", "video/mp4"},
    {"mov", "video/quicktime"},
    {"mkv", "video/x-matroska"},
    {"avi", "video/x-msvideo"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"m4a", "audio/mp4"},
    {"flac", "audio/flac"},
}};

}  // namespace

std::string resolve_content_type(std::string_view file_name, const std::optional<std::string>& declared) {
  if (declared) {
    const auto trimmed = mime_parser::mail::trim_unicode_ws(*declared);
    // A declared type of only white space counts as none, and the file name decides.
    if (!trimmed.empty()) return std::string(trimmed);
  }
  // The last dot counts: "backup.tar.gz" is looked up as "gz" and gives "application/gzip", while
  // ".zip" gives "application/zip".
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return std::string(kFallbackType);
  // A name ending in a dot yields an empty extension here, which the length check sends to the
  // fallback.
  const auto extension = file_name.substr(dot + 1);
  // Every extension of the table has two to four characters.
  if (extension.size() < 2 || extension.size() > 4) return std::string(kFallbackType);
  const std::string lower = ascii::lower(extension);
  for (const auto& [ext, type] : kTypesByExtension)
    if (ext == lower) return std::string(type);
  return std::string(kFallbackType);
}

}  // namespace brimlet::mail::large_attachment::service
