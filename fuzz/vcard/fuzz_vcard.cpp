// Fuzzes the vCard reader with what servers and .vcf files hand it, and the writer with what the reader gives.
// The written card must be whole CR LF lines that hold no CR or LF of their own and cut into exactly one card
// (no value can end a card or start another), and from the first writing on, reading and writing change nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "contacts/vcard/vcard.h"
#include "mime_parser/decoders/utf8.h"

using namespace brimlet::contacts;

namespace {

void check_written_lines(const std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find("\r\n", at);
    if (end == std::string::npos) std::abort();  // every line ends in CR LF
    const std::string_view line(text.data() + at, end - at);
    if (line.find('\r') != std::string_view::npos || line.find('\n') != std::string_view::npos) std::abort();
    at = end + 2;
  }
}

std::string write_card(const vcard::ParsedVCard& card) {
  std::optional<vcard::VcardPhoto> photo;
  if (card.photo_url) {
    photo = vcard::UriPhoto{*card.photo_url};
  } else if (card.photo) {
    photo = vcard::InlinePhoto{card.photo->bytes, card.photo->mime};
  }
  return vcard::to_vcard(card.uid, card.display_name.value_or(""), card.fields, card.categories, photo);
}

vcard::ParsedVCard read_written(const std::string& written) {
  check_written_lines(written);
  const auto pieces = vcard::split_vcards(written);
  if (pieces.size() != 1) std::abort();
  auto card = vcard::parse_vcard_with_fallback_uid(pieces.front(), std::string("fallback-uid"));
  if (!card) std::abort();
  return std::move(*card);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return 0;
  // Cards reach the reader as text: a file is decoded first, so the bytes are made valid UTF-8 the same way.
  const std::string text = brimlet::mime_parser::utf8::lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  auto first = vcard::parse_vcard_with_fallback_uid(text, std::string("fallback-uid"));
  if (!first) return 0;
  const std::string written = write_card(*first);
  const auto second = read_written(written);
  const std::string rewritten = write_card(second);
  const auto third = read_written(rewritten);
  if (write_card(third) != rewritten) std::abort();
  return 0;
}
