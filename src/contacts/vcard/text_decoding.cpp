/*
 * Turns the bytes of a vCard file into text by finding their encoding: a byte order mark first,
 * then a check for valid UTF-8, then the first CHARSET parameter in the file. If none of these
 * settles it, the result is none and nothing is guessed.
 */
#include "contacts/vcard/text_decoding.h"

#include "ascii/ascii.h"
#include "logging/log.h"
#include "mime_parser/decoders/charsets/charsets.h"
#include "mime_parser/decoders/utf8.h"

namespace brimlet::contacts::vcard {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::contacts::vcard";

std::string vcf_decoded_with(std::string_view encoding, std::string_view bytes) {
  bool damaged = false;
  std::string text = mime_parser::charsets::decode_whatwg(encoding, bytes, &damaged);
  if (damaged) logging::warn(kTarget, "[contacts/import] {}: damaged bytes replaced by U+FFFD", encoding);
  return text;
}

bool vcf_label_equal(std::string_view a, std::string_view b) { return ascii::ieq(a, b); }

// Searches the raw bytes, as nothing can be parsed before the encoding is known.
// "NOTE;CHARSET=windows-1251:..." gives "windows-1251". The first match decides, even when its
// value is empty.
std::optional<std::string> vcf_charset_label(std::string_view bytes) {
  if (bytes.size() < 8) return std::nullopt;
  for (std::size_t i = 0; i + 8 <= bytes.size(); ++i) {
    if (!vcf_label_equal(bytes.substr(i, 8), "CHARSET=")) continue;
    std::size_t end = i + 8;
    while (end < bytes.size() && std::string_view("\t\n\r :;").find(bytes[end]) == std::string_view::npos) ++end;
    std::string_view value = bytes.substr(i + 8, end - i - 8);
    auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
    while (!value.empty() && is_ws(value.front())) value.remove_prefix(1);
    while (!value.empty() && is_ws(value.back())) value.remove_suffix(1);
    if (!value.empty() && value.front() == '"') value.remove_prefix(1);
    if (!value.empty() && value.back() == '"') value.remove_suffix(1);
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> decode_vcf_text(std::string_view bytes) {
  // The mark is cut off, so that the first line starts with its own text.
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") return vcf_decoded_with("utf-8", bytes.substr(3));
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") return vcf_decoded_with("utf-16le", bytes.substr(2));
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFE\xFF") return vcf_decoded_with("utf-16be", bytes.substr(2));
  // Comes before the label: bytes that are valid UTF-8, plain ASCII included, are taken as such
  // whatever CHARSET says.
  if (mime_parser::utf8::is_valid(bytes)) return std::string(bytes);
  auto label = vcf_charset_label(bytes);
  if (!label) return std::nullopt;
  auto encoding = mime_parser::charsets::whatwg_lookup(*label);
  if (!encoding) return std::nullopt;
  return vcf_decoded_with(*encoding, bytes);
}

}  // namespace brimlet::contacts::vcard
