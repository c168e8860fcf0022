// Fuzzes the way a .vcf file's bytes become cards: the byte-order mark, UTF-8 or the file's CHARSET label, then
// the cut into cards. Decoded text is valid UTF-8; every card runs from a BEGIN:VCARD line to an END:VCARD line
// (any case) and reads unless its BEGIN line is not upper case.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "contacts/vcard/text_decoding.h"
#include "contacts/vcard/vcard.h"
#include "mime_parser/decoders/utf8.h"
#include "mime_parser/mail/text_util.h"

using namespace brimlet;

namespace {

std::string first_line_marker(std::string_view card) {
  std::string_view line = card.substr(0, card.find('\n'));
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return mime_parser::mail::ascii_upper(mime_parser::mail::trim_ws(line));
}

std::string last_line_marker(std::string_view card) {
  const auto at = card.rfind('\n');
  std::string_view line = at == std::string_view::npos ? card : card.substr(at + 1);
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return mime_parser::mail::ascii_upper(mime_parser::mail::trim_ws(line));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto text = contacts::vcard::decode_vcf_text(bytes);
  if (!text) {
    // Refused only when the bytes are neither marked nor UTF-8.
    if (mime_parser::utf8::is_valid(bytes)) std::abort();
    return 0;
  }
  if (!mime_parser::utf8::is_valid(*text)) std::abort();
  for (const auto& card : contacts::vcard::split_vcards(*text)) {
    if (first_line_marker(card) != "BEGIN:VCARD" || last_line_marker(card) != "END:VCARD") std::abort();
    // A card cut out in another case ("begin:vcard") is counted as failed; any other card reads.
    const bool exact_begin = card.find("BEGIN:VCARD") != std::string::npos;
    if (exact_begin != contacts::vcard::parse_vcard_with_fallback_uid(card, std::string("fallback-uid")).has_value())
      std::abort();
  }
  return 0;
}
