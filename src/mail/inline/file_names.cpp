/*
 * Turns untrusted names, ids and bytes into forms the inline code can put in a path, a link or a
 * comparison. Sender-given file names are decoded character by character, cleaned, trimmed and cut
 * to length, and inline_file_name then puts the position and a UUID in front.
 * has_inline_file_shape recognises that layout again from the name alone, so the two must change
 * together. The functions keep no state.
 */
#include "mail/inline/file_names.h"

#include <fmt/core.h>

#include <cstdint>

#include "mime_parser/mail/parser.h"

namespace brimlet::mail::inline_images {
namespace {

// An inline name adds its digits, 34 bytes of separators and UUID, and ".partial" while it is
// being written: with a one-digit position that is 1 + 34 + 200 + 8 = 243 bytes, within the 255
// that common file systems allow.
constexpr std::size_t kMaxNameBytes = 200;
// Counts the dot, so an extension of up to 16 bytes after it is kept.
constexpr std::size_t kMaxExtensionBytes = 17;

// One character of UTF-8 text: its code point (the byte itself for an invalid sequence) and its byte length.
struct Char {
  char32_t cp;
  std::size_t len;
};

// The index must be inside the text. The length returned is at least 1, so loops that advance by
// it always end. Example: E2 80 8B has length 3, the lead byte gives 2, and two shifts by 6 give
// 0x200B, a character is_dropped removes.
Char decode_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = b0 >= 0xF0 && b0 < 0xF5 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 && b0 < 0xE0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return {b0, 1};
  // Keeps the payload bits of the lead byte: mask 0x1F for length 2, 0x0F for 3, 0x07 for 4.
  char32_t cp = b0 & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {b0, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {b0, 1};
  return {cp, len};
}

// Unicode White_Space.
bool is_unicode_ws(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Characters that hide or reorder text in a name shown to the user, and control characters.
bool is_dropped(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

std::string_view trim_unicode_ws(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    Char c = decode_at(s, start);
    if (!is_unicode_ws(c.cp)) break;
    start += c.len;
  }
  s.remove_prefix(start);
  // Walk forward to find where the trailing run of white space begins.
  std::size_t end = 0, i = 0;
  while (i < s.size()) {
    Char c = decode_at(s, i);
    i += c.len;
    // end moves past each character that is not white space, so inner spaces stay and an all-blank
    // text leaves end at 0. The result is a view into the argument, which must outlive it.
    if (!is_unicode_ws(c.cp)) end = i;
  }
  return s.substr(0, end);
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string sanitize_attachment_filename(std::string_view name, std::string_view fallback) {
  // Both separators count whatever the platform: "C:\a/b.png" becomes "b.png", and a name ending
  // in a separator becomes empty and later takes the fallback.
  if (auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string cleaned;
  cleaned.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    Char c = decode_at(name, i);
    if (is_dropped(c.cp)) {
    } else if (c.len == 1 && std::string_view("\"*:<>?|").find(name[i]) != std::string_view::npos) {
      cleaned.push_back('_');
    } else {
      cleaned.append(name.substr(i, c.len));
    }
    i += c.len;
  }
  // Trimming follows the dropping of hidden characters, because those could otherwise shield white
  // space or dots at the ends.
  std::string_view s = trim_unicode_ws(cleaned);
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  s = trim_unicode_ws(s);
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.remove_suffix(1);
  if (s.empty()) return std::string(fallback);
  std::string out(s);
  // Windows reserves a device name with an extension too, so "con.tar.gz" is tested as "con". The
  // underscore goes in before the length cut, which therefore counts it.
  if (mime_parser::mail::is_windows_reserved_name(out.substr(0, out.find('.')))) out.insert(out.begin(), '_');
  return fit_filename_len(out);
}

std::string fit_filename_len(std::string_view name) {
  if (name.size() <= kMaxNameBytes) return std::string(name);
  std::string_view ext;
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0 && name.size() - dot <= kMaxExtensionBytes) ext = name.substr(dot);
  std::string_view stem = name.substr(0, name.size() - ext.size());
  // For 300 bytes ending in ".jpeg", the stem has 295 bytes and the cut starts at 200 - 5 = 195.
  // It then moves back while it points at a UTF-8 continuation byte, so no character is split.
  std::size_t cut = std::min(stem.size(), kMaxNameBytes - ext.size());
  while (cut > 0 && cut < stem.size() && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
  // The cut can expose a dot or space that was inside the stem, so the stem's end is stripped
  // again before the extension returns.
  stem = stem.substr(0, cut);
  while (!stem.empty() && (stem.back() == '.' || stem.back() == ' ')) stem.remove_suffix(1);
  std::string out(stem);
  out.append(ext);
  return out;
}

// Only raster signatures are tested, so SVG markup, which begins with '<', gives none. The length
// checks let short or empty input through without a match.
std::optional<std::string_view> sniff_image_mime(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1A\n", 8)) return "image/png";
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) return "image/gif";
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
  if (b.size() >= 2 && b.substr(0, 2) == "BM") return "image/bmp";
  return std::nullopt;
}

std::string legacy_inline_asset_url(std::string_view path) {
  std::string out(kLegacyInlinePrefix);
  for (char ch : path) {
    // Without the unsigned cast a byte above 0x7F could be negative and would not format as two
    // hex digits. "/a b" becomes "%2Fa%20b" after the prefix; the capital hex digits matter
    // because links are found by plain text search.
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) out.push_back(ch);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

bool is_plain_folder_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool has_inline_file_shape(std::string_view name) {
  const auto dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos) return false;
  for (std::size_t i = 0; i < dash; ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  // For "12-", 32 hex digits and "_logo.png", dash is 2 and underscore 35, and 35 - 2 - 1 = 32. A
  // hyphenated UUID does not pass, and a ".partial" ending does, since the rest is not checked.
  const auto underscore = name.find('_', dash + 1);
  if (underscore == std::string_view::npos || underscore - dash - 1 != 32) return false;
  for (std::size_t i = dash + 1; i < underscore; ++i)
    if (!is_hex(name[i])) return false;
  return true;
}

std::string inline_file_name(std::size_t n, std::string_view simple_uuid, const std::optional<std::string>& filename) {
  return fmt::format("{}-{}_{}", n, simple_uuid, sanitize_attachment_filename(filename.value_or("image"), "image"));
}

std::string bare_content_id(std::string_view id) {
  std::string_view s = trim_unicode_ws(id);
  while (!s.empty() && (s.front() == '<' || s.front() == '>')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '<' || s.back() == '>')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace brimlet::mail::inline_images
